// UDP_ALLOW: reading the list of prefixes, and which senders it lets in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "telvora/permitidas.h"

namespace telvora {
namespace {

TEST(RedesPermitidas, LeituraDoTexto) {
  struct Caso {
    const char* texto;
    const char* lido;    // Texto() of what was read; nullptr: the reading fails
    const char* motivo;  // the failure's reason
  };
  const std::vector<Caso> casos = {
      {"", "", nullptr},
      {" \t ", "", nullptr},
      {"10.20.0.0/16", "10.20.0.0/16", nullptr},
      {"10.20.0.0/16,fd00::/8", "10.20.0.0/16, fd00::/8", nullptr},
      {" 10.20.0.0/16 , fd00::/8 ", "10.20.0.0/16, fd00::/8", nullptr},
      {"10.20.0.7", "10.20.0.7/32", nullptr},
      {"fd00::7", "fd00::7/128", nullptr},
      {"10.20.5.1/16", "10.20.0.0/16", nullptr},  // host bits cleared
      {"fd00:1:2:3:4ff:5:6:7/72", "fd00:1:2:3:400::/72", nullptr},
      {"0.0.0.0/0,::/0", "0.0.0.0/0, ::/0", nullptr},
      {"::ffff:10.0.0.0/104", "10.0.0.0/8", nullptr},  // mapped: the IPv4 prefix
      {"::ffff:10.1.2.3", "10.1.2.3/32", nullptr},
      {"255.255.255.255/32", "255.255.255.255/32", nullptr},
      {"10.20.0.0/16,", nullptr, "item vazio entre virgulas"},
      {",10.20.0.0/16", nullptr, "item vazio entre virgulas"},
      {"10.20.0.0/16,,fd00::/8", nullptr, "item vazio entre virgulas"},
      {"10.20.0.0/33", nullptr, "em \"10.20.0.0/33\" o tamanho do prefixo deve ser um numero de 0 a 32"},
      {"fd00::/129", nullptr, "em \"fd00::/129\" o tamanho do prefixo deve ser um numero de 0 a 128"},
      {"10.20.0.0/", nullptr, "em \"10.20.0.0/\" o tamanho do prefixo deve ser um numero de 0 a 32"},
      {"10.20.0.0/-1", nullptr, "em \"10.20.0.0/-1\" o tamanho do prefixo deve ser um numero de 0 a 32"},
      {"10.20.0.0/-0", nullptr, "em \"10.20.0.0/-0\" o tamanho do prefixo deve ser um numero de 0 a 32"},
      {"fd00::/-0", nullptr, "em \"fd00::/-0\" o tamanho do prefixo deve ser um numero de 0 a 128"},
      {"10.20.0.0/+8", nullptr, "em \"10.20.0.0/+8\" o tamanho do prefixo deve ser um numero de 0 a 32"},
      {"10.20.0.0/16/8", nullptr, "em \"10.20.0.0/16/8\" o tamanho do prefixo deve ser um numero de 0 a 32"},
      {"10.20.0.0/ 16", nullptr, "em \"10.20.0.0/ 16\" o tamanho do prefixo deve ser um numero de 0 a 32"},
      {"::ffff:10.0.0.0/8", nullptr, "em \"::ffff:10.0.0.0/8\" um prefixo IPv4 mapeado tem de 96 a 128 bits"},
      {"10.20.0/16", nullptr, "\"10.20.0\" nao e um endereco IP"},
      {"rede.local", nullptr, "\"rede.local\" nao e um endereco IP"},
      {"10.20.0.0 /16", nullptr, "\"10.20.0.0 \" nao e um endereco IP"},
      {"10.20.0.0/16;fd00::/8", nullptr, "em \"10.20.0.0/16;fd00::/8\" o tamanho do prefixo deve ser um numero de 0 a 32"},
      {"10.20.0.0/16 fd00::/8", nullptr, "em \"10.20.0.0/16 fd00::/8\" o tamanho do prefixo deve ser um numero de 0 a 32"},
      {"[fd00::]/8", nullptr, "\"[fd00::]\" nao e um endereco IP"},
      {"fe80::1%eth0", nullptr, "\"fe80::1%eth0\" nao e um endereco IP"},
      {"*", nullptr, "\"*\" nao e um endereco IP"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.texto);
    auto r = LerRedesPermitidas(c.texto);
    if (c.lido == nullptr) {
      ASSERT_FALSE(r.ok()) << r.valor().Texto();
      EXPECT_EQ(r.erro().texto, fmt::format("UDP_ALLOW invalido (\"{}\"): {}; use prefixos IPv4 ou IPv6 separados "
                                            "por virgula, como 10.20.0.0/16,fd00::/8",
                                            c.texto, c.motivo));
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.erro().texto;
    EXPECT_EQ(r.valor().Texto(), c.lido);
    EXPECT_EQ(r.valor().Vazia(), std::string(c.lido).empty());
  }
}

TEST(RedesPermitidas, QuemEntra) {
  const RedesPermitidas redes =
      LerRedesPermitidas("10.20.0.0/16,192.0.2.7,fd00:1::/32,2001:db8::1,172.16.0.0/12,fd25::/127").valor();
  struct Caso {
    const char* remetente;
    bool entra;
  };
  const std::vector<Caso> casos = {
      {"10.20.0.0", true},       {"10.20.255.255", true},   {"10.21.0.0", false},     {"10.19.255.255", false},
      {"192.0.2.7", true},       {"192.0.2.6", false},      {"192.0.2.8", false},     {"172.31.255.255", true},
      {"172.32.0.0", false},     {"172.15.255.255", false}, {"fd00:1::", true},       {"fd00:1:ffff:ffff::1", true},
      {"fd00:2::", false},       {"2001:db8::1", true},     {"2001:db8::2", false},   {"fd25::", true},
      {"fd25::1", true},         {"fd25::2", false},
      // An IPv4 sender reported by the dual-stack socket as mapped is IPv4.
      {"::ffff:10.20.3.4", true}, {"::ffff:10.21.3.4", false},
      // The IPv4 prefixes hold no IPv6 address with the same leading bytes.
      {"a14:0::", false},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.remetente);
    EXPECT_EQ(redes.Permite(Endereco::DeTexto(c.remetente).valor()), c.entra);
  }
  // The whole of each family.
  const RedesPermitidas todas = LerRedesPermitidas("0.0.0.0/0,::/0").valor();
  for (const char* ip : {"0.0.0.0", "255.255.255.255", "::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"})
    EXPECT_TRUE(todas.Permite(Endereco::DeTexto(ip).valor())) << ip;
  const RedesPermitidas so4 = LerRedesPermitidas("0.0.0.0/0").valor();
  EXPECT_FALSE(so4.Permite(Endereco::DeTexto("::1").valor()));
}

}  // namespace
}  // namespace telvora
