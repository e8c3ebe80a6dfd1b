// UDP_ALLOW: reading the list of prefixes, and which senders it lets in.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <random>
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


// The rule a look-up must agree with: the sender is in a prefix when its
// first `bits` bits are the prefix's, compared one prefix at a time.
struct Prefixo {
  std::array<std::uint8_t, 16> rede{};
  bool v6 = false;
  int bits = 0;
  std::string texto;
};

bool regraLinear(const std::vector<Prefixo>& lista, const Endereco& e) {
  for (const Prefixo& p : lista) {
    if (p.v6 != e.IPv6()) continue;
    bool igual = true;
    for (int b = 0; b < p.bits && igual; ++b) {
      const int byte = b / 8, bit = 7 - b % 8;
      igual = ((p.rede[byte] >> bit) & 1) == ((e.Octetos()[byte] >> bit) & 1);
    }
    if (igual) return true;
  }
  return false;
}

std::string textoDe(const std::array<std::uint8_t, 16>& o, bool v6) {
  char t[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, o.data(), t, sizeof t);
  return t;
}

Prefixo prefixo(const std::string& texto) {
  Prefixo p;
  p.texto = texto;
  const std::size_t barra = texto.find('/');
  const Endereco e = Endereco::DeTexto(texto.substr(0, barra)).valor();
  p.rede = e.Octetos();
  p.v6 = e.IPv6();
  const bool escritoV6 = texto.find(':') != std::string::npos;
  p.bits = barra == std::string::npos ? (escritoV6 ? 128 : 32) : std::stoi(texto.substr(barra + 1));
  if (escritoV6 && !p.v6) p.bits -= 96;  // mapped: counted over the IPv4 bits
  return p;
}

RedesPermitidas lerLista(const std::vector<Prefixo>& lista) {
  std::string texto;
  for (const Prefixo& p : lista) texto += (texto.empty() ? "" : ",") + p.texto;
  auto r = LerRedesPermitidas(texto);
  EXPECT_TRUE(r.ok()) << r.erro().texto;
  return r.ok() ? std::move(r).valor() : RedesPermitidas{};
}

// Lists whose prefixes overlap, nest, touch and reach the ends of the
// address space, each asked about the addresses at and beside its edges;
// the answer written in the table and the linear rule's must both hold.
TEST(RedesPermitidas, BordasDasFaixas) {
  struct Caso {
    std::vector<const char*> lista;
    std::vector<std::pair<const char*, bool>> remetentes;
  };
  const std::vector<Caso> casos = {
      // Nested: the /8 holds the /16 and the /32, whichever comes first.
      {{"10.20.0.0/16", "10.0.0.0/8", "10.20.30.40"},
       {{"9.255.255.255", false}, {"10.0.0.0", true}, {"10.255.255.255", true}, {"11.0.0.0", false}}},
      // Overlapping from both sides and touching: one range 10.0.0.0 to 10.3.255.255.
      {{"10.2.0.0/15", "10.0.0.0/15", "10.1.0.0/16"},
       {{"9.255.255.255", false}, {"10.0.0.0", true}, {"10.1.255.255", true}, {"10.2.0.0", true},
        {"10.3.255.255", true}, {"10.4.0.0", false}}},
      // Two ranges with one address between them.
      {{"192.0.2.0/31", "192.0.2.3"},
       {{"192.0.1.255", false}, {"192.0.2.0", true}, {"192.0.2.1", true}, {"192.0.2.2", false},
        {"192.0.2.3", true}, {"192.0.2.4", false}}},
      // The ends of the space.
      {{"0.0.0.0/32", "255.255.255.255/32"},
       {{"0.0.0.0", true}, {"0.0.0.1", false}, {"255.255.255.254", false}, {"255.255.255.255", true}}},
      {{"255.255.255.255/32", "128.0.0.0/1"},
       {{"127.255.255.255", false}, {"128.0.0.0", true}, {"255.255.255.255", true}, {"::ffff:200.1.1.1", true}}},
      // /0 swallows the rest of its family only.
      {{"10.0.0.0/8", "0.0.0.0/0", "192.0.2.1"},
       {{"0.0.0.0", true}, {"255.255.255.255", true}, {"::", false}, {"fd00::1", false}}},
      {{"::/0"}, {{"::", true}, {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true}, {"10.0.0.1", false}}},
      // IPv6 ranges across the middle of the 128 bits.
      {{"fd00::/64", "fd00:0:0:1::/64", "fd00:0:0:3::/64"},
       {{"fcff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false}, {"fd00::", true}, {"fd00:0:0:1:ffff:ffff:ffff:ffff", true},
        {"fd00:0:0:2::", false}, {"fd00:0:0:3::", true}, {"fd00:0:0:4::", false}}},
      {{"::/128", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128"},
       {{"::", true}, {"::1", false}, {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", false},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true}}},
      // A mapped prefix is the IPv4 one, and an IPv4 sender meets it.
      {{"::ffff:10.0.0.0/104", "fd00::/8"},
       {{"10.1.2.3", true}, {"::ffff:10.1.2.3", true}, {"11.0.0.0", false}, {"fdff::1", true}, {"fe00::", false}}},
  };
  for (const Caso& c : casos) {
    std::vector<Prefixo> lista;
    for (const char* t : c.lista) lista.push_back(prefixo(t));
    const RedesPermitidas redes = lerLista(lista);
    for (const auto& [ip, entra] : c.remetentes) {
      SCOPED_TRACE(fmt::format("{} in {}", ip, redes.Texto()));
      const Endereco e = Endereco::DeTexto(ip).valor();
      EXPECT_EQ(redes.Permite(e), entra);
      EXPECT_EQ(regraLinear(lista, e), entra) << "the table's answer itself";
    }
  }
}

// Random lists of up to a few thousand prefixes, drawn close together so
// that they overlap, nest and touch, against the linear rule: at every
// prefix's first and last address, one beside each, and at random ones.
TEST(RedesPermitidas, ComoARegraLinear) {
  const unsigned semente = std::random_device{}();
  SCOPED_TRACE(fmt::format("semente {}", semente));
  std::mt19937_64 sorte(semente);
  const auto aoAcaso = [&](int de, int ate) { return std::uniform_int_distribution<int>(de, ate)(sorte); };
  for (int rodada = 0; rodada < 60; ++rodada) {
    const bool v6 = rodada % 2 == 1;
    const int bytes = v6 ? 16 : 4;
    // One network with a few random low bytes: prefixes meet often.
    std::array<std::uint8_t, 16> base{};
    for (int i = 0; i < bytes; ++i) base[i] = static_cast<std::uint8_t>(aoAcaso(0, 255));
    const int fixos = aoAcaso(0, bytes - 2);
    const int tamanho = rodada % 10 == 0 ? aoAcaso(1000, 3000) : aoAcaso(1, 40);
    std::vector<Prefixo> lista;
    std::vector<Endereco> perguntas;
    for (int k = 0; k < tamanho; ++k) {
      std::array<std::uint8_t, 16> o = base;
      for (int i = fixos; i < bytes; ++i) o[i] = static_cast<std::uint8_t>(aoAcaso(0, 255));
      const int largura = 8 * bytes;
      // Mostly long prefixes near the fixed bytes, now and then a short one.
      const int bits = aoAcaso(0, 20) == 0 ? aoAcaso(0, largura) : aoAcaso(std::max(0, 8 * fixos - 4), largura);
      Prefixo p = prefixo(fmt::format("{}/{}", textoDe(o, v6), bits));
      // The first and last address of the prefix, and the ones beside them.
      std::array<std::uint8_t, 16> primeiro = o, ultimo = o;
      for (int b = bits; b < largura; ++b) {
        primeiro[b / 8] &= static_cast<std::uint8_t>(~(1u << (7 - b % 8)));
        ultimo[b / 8] |= static_cast<std::uint8_t>(1u << (7 - b % 8));
      }
      std::array<std::uint8_t, 16> antes = primeiro, depois = ultimo;
      for (int i = bytes - 1; i >= 0 && antes[i]-- == 0; --i) {
      }
      for (int i = bytes - 1; i >= 0 && ++depois[i] == 0; --i) {
      }
      for (const auto& a : {primeiro, ultimo, antes, depois, o})
        perguntas.push_back(Endereco::DeTexto(textoDe(a, v6)).valor());
      lista.push_back(std::move(p));
    }
    for (int k = 0; k < 200; ++k) {
      std::array<std::uint8_t, 16> o = base;
      for (int i = aoAcaso(0, bytes - 1); i < bytes; ++i) o[i] = static_cast<std::uint8_t>(aoAcaso(0, 255));
      perguntas.push_back(Endereco::DeTexto(textoDe(o, v6)).valor());
    }
    // The other family never enters.
    perguntas.push_back(Endereco::DeTexto(v6 ? "10.0.0.1" : "fd00::1").valor());
    const RedesPermitidas redes = lerLista(lista);
    int diferentes = 0;
    for (const Endereco& e : perguntas) {
      if (redes.Permite(e) == regraLinear(lista, e)) continue;
      if (++diferentes <= 5)
        ADD_FAILURE() << "rodada " << rodada << ": " << e.TextoIP() << " entra: " << redes.Permite(e) << " in "
                      << redes.Texto().substr(0, 2000);
    }
    EXPECT_EQ(diferentes, 0) << "rodada " << rodada << ", " << lista.size() << " prefixos";
  }
}

}  // namespace
}  // namespace telvora
