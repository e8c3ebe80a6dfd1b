#include "telvora/webconfig.h"

#include <crypt.h>
#include <gnutls/gnutls.h>
#include <nettle/base64.h>
#include <nettle/hmac.h>
#include <nettle/memops.h>
#include <sys/random.h>
#include <yaml.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "telvora/config.h"

namespace telvora {

namespace {

constexpr const char* kChavesTls = "cert_file, key_file, client_ca_file, client_auth_type, min_version";

struct Par {
  std::string chave;
  const yaml_node_t* valor;
};

// The document's nodes as the format reads them; every error names the
// line. Texts are quoted in errors only when they are keys or names of the
// format, never values that could be secret.
class Leitor {
 public:
  Leitor(yaml_document_t& doc, std::string pasta) : doc_(doc), pasta_(std::move(pasta)) {}

  Resultado<ConfigWeb> ler() {
    const yaml_node_t* raiz = yaml_document_get_root_node(&doc_);
    if (!raiz || nulo(raiz))
      return Erro{"o arquivo esta vazio: sem tls_server_config nem basic_auth_users a pagina ficaria aberta"};
    auto pares = mapa(raiz, "o arquivo");
    if (!pares) return pares.erro();
    ConfigWeb web;
    for (const Par& p : pares.valor()) {
      if (p.chave == "tls_server_config") {
        auto tls = lerTls(p.valor);
        if (!tls) return tls.erro();
        web.tls = std::move(tls).valor();
      } else if (p.chave == "basic_auth_users") {
        auto usuarios = lerUsuarios(p.valor);
        if (!usuarios) return usuarios.erro();
        web.usuarios = std::move(usuarios).valor();
      } else if (p.chave == "http_server_config" || p.chave == "rate_limit") {
        return erro(p.valor, fmt::format("\"{}\" nao e suportada por telvora; tire-a do arquivo (telvora aceita "
                                         "tls_server_config e basic_auth_users)",
                                         p.chave));
      } else {
        return erro(p.valor, fmt::format("chave desconhecida \"{}\" (telvora aceita tls_server_config e "
                                         "basic_auth_users)",
                                         p.chave));
      }
    }
    if (!web.tls && web.usuarios.empty())
      return Erro{"sem tls_server_config nem basic_auth_users a pagina ficaria aberta"};
    return web;
  }

 private:
  Resultado<ConfigWeb::Tls> lerTls(const yaml_node_t* no) {
    auto pares = mapa(no, "tls_server_config");
    if (!pares) return pares.erro();
    ConfigWeb::Tls tls;
    std::string cert, chave, ca;
    bool tipoDado = false;
    for (const Par& p : pares.valor()) {
      if (p.chave != "cert_file" && p.chave != "key_file" && p.chave != "client_ca_file" &&
          p.chave != "client_auth_type" && p.chave != "min_version")
        return erro(p.valor, fmt::format("chave \"{}\" de tls_server_config nao suportada por telvora (aceitas: {})",
                                         p.chave, kChavesTls));
      auto valor = texto(p.valor, p.chave);
      if (!valor) return valor.erro();
      const std::string& v = valor.valor();
      if (p.chave == "cert_file") {
        cert = v;
      } else if (p.chave == "key_file") {
        chave = v;
      } else if (p.chave == "client_ca_file") {
        ca = v;
      } else if (p.chave == "client_auth_type") {
        auto tipo = tipoCliente(p.valor, v);
        if (!tipo) return tipo.erro();
        tls.cliente = tipo.valor();
        tipoDado = !v.empty();
      } else if (p.chave == "min_version") {
        if (v == "TLS13")
          tls.tls13 = true;
        else if (v != "TLS12" && !v.empty())
          return erro(p.valor, "min_version: use TLS12 (o padrao) ou TLS13");
      }
    }
    if (cert.empty() || chave.empty())
      return erro(no, "tls_server_config precisa de cert_file e de key_file");
    const bool verifica = tls.cliente == CertificadoCliente::VerifyClientCertIfGiven ||
                          tls.cliente == CertificadoCliente::RequireAndVerifyClientCert;
    if (verifica && ca.empty())
      return erro(no, "client_auth_type que verifica o certificado do cliente precisa de client_ca_file");
    if (!ca.empty() && !verifica)
      return erro(no, tipoDado ? "client_ca_file so vale com client_auth_type VerifyClientCertIfGiven ou "
                                 "RequireAndVerifyClientCert"
                               : "client_ca_file sem client_auth_type (VerifyClientCertIfGiven ou "
                                 "RequireAndVerifyClientCert)");
    for (auto [nome, caminho, destino] : {std::tuple{"cert_file", &cert, &tls.certificado},
                                          std::tuple{"key_file", &chave, &tls.chave},
                                          std::tuple{"client_ca_file", &ca, &tls.ca}}) {
      if (caminho->empty()) continue;
      const std::string completo = caminho->front() == '/' ? *caminho : pasta_ + "/" + *caminho;
      auto conteudo = LerArquivo(completo);
      if (!conteudo) return Erro{fmt::format("{}: {}", nome, conteudo.erro().texto)};
      *destino = std::move(conteudo).valor();
    }
    if (auto ok = conferirChaves(tls); !ok) return ok.erro();
    return tls;
  }

  // The key must be the certificate's and the CA file must hold a
  // certificate: found now, the start fails with why, not the first client.
  static Resultado<void> conferirChaves(const ConfigWeb::Tls& tls) {
    gnutls_certificate_credentials_t cred = nullptr;
    if (gnutls_certificate_allocate_credentials(&cred) < 0) return Erro{"GnuTLS nao iniciou"};
    const auto dado = [](const std::string& s) {
      return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
                            static_cast<unsigned>(s.size())};
    };
    const gnutls_datum_t cert = dado(tls.certificado), chave = dado(tls.chave), ca = dado(tls.ca);
    Resultado<void> r;
    if (const int e = gnutls_certificate_set_x509_key_mem2(cred, &cert, &chave, GNUTLS_X509_FMT_PEM, nullptr, 0);
        e < 0)
      r = Erro{fmt::format("cert_file e key_file: {} (certificado e chave PEM, a chave sem senha)",
                           gnutls_strerror(e))};
    else if (!tls.ca.empty())
      if (const int n = gnutls_certificate_set_x509_trust_mem(cred, &ca, GNUTLS_X509_FMT_PEM); n <= 0)
        r = Erro{fmt::format("client_ca_file: {}",
                             n < 0 ? gnutls_strerror(n) : "nenhum certificado PEM no arquivo")};
    gnutls_certificate_free_credentials(cred);
    return r;
  }

  Resultado<CertificadoCliente> tipoCliente(const yaml_node_t* no, const std::string& v) {
    using C = CertificadoCliente;
    for (auto [nome, tipo] : {std::pair{"", C::NoClientCert}, std::pair{"NoClientCert", C::NoClientCert},
                              std::pair{"RequestClientCert", C::RequestClientCert},
                              std::pair{"RequireAnyClientCert", C::RequireAnyClientCert},
                              std::pair{"RequireClientCert", C::RequireAnyClientCert},
                              std::pair{"VerifyClientCertIfGiven", C::VerifyClientCertIfGiven},
                              std::pair{"RequireAndVerifyClientCert", C::RequireAndVerifyClientCert}})
      if (v == nome) return tipo;
    return erro(no, "client_auth_type: use NoClientCert, RequestClientCert, RequireAnyClientCert, "
                    "VerifyClientCertIfGiven ou RequireAndVerifyClientCert");
  }

  Resultado<std::map<std::string, std::string>> lerUsuarios(const yaml_node_t* no) {
    std::map<std::string, std::string> usuarios;
    if (nulo(no)) return usuarios;
    auto pares = mapa(no, "basic_auth_users");
    if (!pares) return pares.erro();
    for (const Par& p : pares.valor()) {
      if (p.chave.empty() || p.chave.find(':') != std::string::npos)
        return erro(p.valor, "basic_auth_users: um nome de usuario nao vazio e sem \":\"");
      auto hash = texto(p.valor, "basic_auth_users");
      if (!hash) return hash.erro();
      if (!bcrypt(hash.valor()))
        return erro(p.valor, fmt::format("basic_auth_users: a senha de \"{}\" nao e um hash bcrypt ($2a$, $2b$ "
                                         "ou $2y$ de custo 4 a 15, como os de htpasswd -B)",
                                         p.chave));
      usuarios[p.chave] = std::move(hash).valor();
    }
    return usuarios;
  }

  // Shaped as bcrypt, of a cost from 4 to kCustoMaximo, and taken by
  // crypt(3) as such. Each cost step doubles a check's time, so a hash of
  // cost 31 would hold the listener for days at the first request; the
  // salt is tried at the lowest cost, which reads it the same way.
  static constexpr int kCustoMaximo = 15;
  static bool bcrypt(const std::string& hash) {
    if (hash.size() != 60 || !(hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$")))
      return false;
    if (!std::isdigit(static_cast<unsigned char>(hash[4])) || !std::isdigit(static_cast<unsigned char>(hash[5])) ||
        hash[6] != '$')
      return false;
    const int custo = (hash[4] - '0') * 10 + (hash[5] - '0');
    if (custo < 4 || custo > kCustoMaximo) return false;
    std::string barato = hash;
    barato.replace(4, 2, "04");
    auto dados = std::make_unique<crypt_data>();
    const char* r = crypt_r("", barato.c_str(), dados.get());
    return r && r[0] == '$' && std::strlen(r) == hash.size();
  }

  Resultado<std::vector<Par>> mapa(const yaml_node_t* no, std::string_view onde) {
    if (no->type != YAML_MAPPING_NODE) return erro(no, fmt::format("{} deve ser um mapa de chaves", onde));
    std::vector<Par> pares;
    for (const yaml_node_pair_t* p = no->data.mapping.pairs.start; p < no->data.mapping.pairs.top; ++p) {
      const yaml_node_t* chave = yaml_document_get_node(&doc_, p->key);
      const yaml_node_t* valor = yaml_document_get_node(&doc_, p->value);
      if (!chave || !valor || chave->type != YAML_SCALAR_NODE)
        return erro(no, fmt::format("{}: cada chave deve ser um texto", onde));
      std::string nome(reinterpret_cast<const char*>(chave->data.scalar.value), chave->data.scalar.length);
      for (const Par& visto : pares)
        if (visto.chave == nome) return erro(chave, fmt::format("\"{}\" repetida em {}", nome, onde));
      pares.push_back({std::move(nome), valor});
    }
    return pares;
  }

  // A scalar's text; a null one is empty.
  Resultado<std::string> texto(const yaml_node_t* no, std::string_view chave) {
    if (no->type != YAML_SCALAR_NODE) return erro(no, fmt::format("{} deve ser um texto", chave));
    if (nulo(no)) return std::string();
    return std::string(reinterpret_cast<const char*>(no->data.scalar.value), no->data.scalar.length);
  }

  static bool nulo(const yaml_node_t* no) {
    if (no->type != YAML_SCALAR_NODE || no->data.scalar.style != YAML_PLAIN_SCALAR_STYLE) return false;
    const std::string_view v(reinterpret_cast<const char*>(no->data.scalar.value), no->data.scalar.length);
    return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL";
  }

  static Erro erro(const yaml_node_t* no, std::string texto) {
    return Erro{fmt::format("linha {}: {}", no->start_mark.line + 1, texto)};
  }

  yaml_document_t& doc_;
  std::string pasta_;
};

}  // namespace

std::string ConfigWeb::Resumo() const {
  std::string r;
  if (tls) {
    constexpr const char* kNomes[] = {"NoClientCert", "RequestClientCert", "RequireAnyClientCert",
                                      "VerifyClientCertIfGiven", "RequireAndVerifyClientCert"};
    r = fmt::format("HTTPS ({} ou mais novo, client_auth_type {})", tls->tls13 ? "TLS 1.3" : "TLS 1.2",
                    kNomes[static_cast<int>(tls->cliente)]);
  } else {
    r = "HTTP sem TLS";
  }
  if (usuarios.empty()) return r + ", sem senha";
  return r + fmt::format(", senha (basic auth) de {} usuario{}", usuarios.size(), usuarios.size() == 1 ? "" : "s");
}

Resultado<ConfigWeb> InterpretarConfigWeb(const std::string& texto, const std::string& pasta) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return Erro{"libyaml nao iniciou"};
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(texto.data()), texto.size());
  yaml_document_t doc;
  if (!yaml_parser_load(&parser, &doc)) {
    Erro e{fmt::format("linha {}: YAML invalido: {}{}", parser.problem_mark.line + 1,
                       parser.problem ? parser.problem : "erro de sintaxe",
                       parser.context ? fmt::format(" ({})", parser.context) : "")};
    yaml_parser_delete(&parser);
    return e;
  }
  Resultado<ConfigWeb> r = Leitor(doc, pasta).ler();
  yaml_document_delete(&doc);
  // A second document would be ignored: refused instead.
  if (r) {
    yaml_document_t outro;
    if (!yaml_parser_load(&parser, &outro)) {
      r = Erro{fmt::format("linha {}: YAML invalido depois do primeiro documento", parser.problem_mark.line + 1)};
    } else {
      if (yaml_document_get_root_node(&outro)) r = Erro{"mais de um documento YAML no arquivo"};
      yaml_document_delete(&outro);
    }
  }
  yaml_parser_delete(&parser);
  return r;
}

Resultado<ConfigWeb> LerConfigWeb(const std::string& caminho) {
  auto texto = LerArquivo(caminho);
  if (!texto) return texto.erro();
  const std::size_t barra = caminho.rfind('/');
  const std::string pasta = barra == std::string::npos ? "." : barra == 0 ? "/" : caminho.substr(0, barra);
  return InterpretarConfigWeb(texto.valor(), pasta);
}

// ---------------------------------------------------------------------------

namespace {

// "Basic <base64 of user:password>", the scheme in any letter case; nullopt
// for anything else, and for a NUL in either half (crypt(3) would stop at
// it and accept a password that merely starts right).
std::optional<std::pair<std::string, std::string>> lerBasic(const char* cabecalho) {
  if (!cabecalho) return std::nullopt;
  std::string_view v(cabecalho);
  if (v.size() < 6 || strncasecmp(v.data(), "basic ", 6) != 0) return std::nullopt;
  v.remove_prefix(6);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  if (v.empty() || v.size() % 4 != 0 || v.find_first_not_of(kBase64) != std::string_view::npos) return std::nullopt;
  std::string bytes(BASE64_DECODE_LENGTH(v.size()), '\0');
  base64_decode_ctx ctx;
  base64_decode_init(&ctx);
  std::size_t n = bytes.size();
  if (!base64_decode_update(&ctx, &n, reinterpret_cast<std::uint8_t*>(bytes.data()), v.size(), v.data()) ||
      !base64_decode_final(&ctx))
    return std::nullopt;
  bytes.resize(n);
  const std::size_t dois = bytes.find(':');
  if (dois == std::string::npos || bytes.find('\0') != std::string::npos) return std::nullopt;
  return std::pair{bytes.substr(0, dois), bytes.substr(dois + 1)};
}

}  // namespace

Senhas::Senhas(std::map<std::string, std::string> usuarios) : usuarios_(std::move(usuarios)) {
  std::size_t lidos = 0;
  while (lidos < chave_.size()) {
    const ssize_t n = getrandom(chave_.data() + lidos, chave_.size() - lidos, 0);
    if (n > 0)
      lidos += static_cast<std::size_t>(n);
    else if (n < 0 && errno != EINTR)
      break;
  }
  // Without a key of its own nothing is remembered: every check is a bcrypt.
  lembrar_ = lidos == chave_.size();
}

Senhas::Resumo Senhas::resumir(std::string_view usuario, std::string_view senha) const {
  hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, chave_.size(), chave_.data());
  hmac_sha256_update(&ctx, usuario.size(), reinterpret_cast<const std::uint8_t*>(usuario.data()));
  hmac_sha256_update(&ctx, 1, reinterpret_cast<const std::uint8_t*>(":"));
  hmac_sha256_update(&ctx, senha.size(), reinterpret_cast<const std::uint8_t*>(senha.data()));
  Resumo r{};
  hmac_sha256_digest(&ctx, r.size(), r.data());
  return r;
}

bool Senhas::Autoriza(const char* authorization) {
  if (usuarios_.empty()) return false;
  const auto credencial = lerBasic(authorization);
  if (!credencial) return false;
  const auto& [usuario, senha] = *credencial;
  const auto it = usuarios_.find(usuario);
  const Resumo resumo = resumir(usuario, senha);
  if (it != usuarios_.end()) {
    std::lock_guard lock(mu_);
    const auto aceita = aceitas_.find(usuario);
    if (aceita != aceitas_.end() && memeql_sec(aceita->second.data(), resumo.data(), resumo.size())) return true;
  }
  // An unknown user costs a bcrypt as a known one does, so the time of the
  // answer does not tell which names exist.
  const std::string& hash = it != usuarios_.end() ? it->second : usuarios_.begin()->second;
  auto dados = std::make_unique<crypt_data>();
  const char* r = crypt_r(senha.c_str(), hash.c_str(), dados.get());
  const bool certa = it != usuarios_.end() && r && std::strlen(r) == hash.size() &&
                     memeql_sec(r, hash.data(), hash.size());
  std::lock_guard lock(mu_);
  ++verificacoes_;
  if (certa && lembrar_) aceitas_[usuario] = resumo;
  return certa;
}

std::uint64_t Senhas::Verificacoes() const {
  std::lock_guard lock(mu_);
  return verificacoes_;
}

}  // namespace telvora
