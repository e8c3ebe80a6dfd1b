#include "sql.h"

#include <fmt/format.h>

#include <cctype>
#include <limits>

#include "texto.h"

namespace devdb {
namespace {

struct Token {
  // Keywords are matched against Palavra alone, so a bracketed [select] can serve as a name.
  // Variavel and Global keep their leading @ signs in texto.
  enum class Tipo { Palavra, Delimitado, Texto, Numero, Variavel, Global, Simbolo, Fim } tipo;
  std::string texto;  // for Texto and Delimitado without quotes; Numero as digits
};

// Parsing stops at the first fault; it never leaves this unit.
struct Falha {
  ErroSql erro;
};

Falha sintaxe(const std::string& perto) {
  return {{102, 1, 15, fmt::format("Incorrect syntax near '{}'.", perto)}};
}

Falha foraDoSubconjunto(const std::string& perto) { return {ErroForaDoSubconjunto(perto)}; }

// Bytes from 0x80 up count as name characters, which keeps a multi-byte UTF-8 letter inside one
// word. The cast matters because isalnum is undefined for negative char values.
bool caractereDeNome(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '#' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// The order of the branches carries meaning: N'...' must be tried before words, or the N would
// become a word of its own, and digits before names, since caractereDeNome accepts digits too.
std::vector<Token> tokenizar(std::string_view s) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      auto fim = s.find("*/", i + 2);
      i = fim == std::string_view::npos ? s.size() : fim + 2;
    } else if (c == '\'' || ((c == 'N' || c == 'n') && i + 1 < s.size() && s[i + 1] == '\'')) {
      std::size_t inicio = i;
      // Steps over the opening quote, or over the N and the quote together.
      i += c == '\'' ? 1 : 2;
      std::string texto;
      for (;;) {
        if (i >= s.size())
          throw Falha{{105, 1, 15,
                       fmt::format("Unclosed quotation mark after the character string '{}'.",
                                   s.substr(inicio + (c == '\'' ? 1 : 2)))}};
        if (s[i] == '\'') {
          // A doubled quote stands for one quote inside the text: 'a''b' yields a'b. A single one
          // ends it.
          if (i + 1 < s.size() && s[i + 1] == '\'') {
            texto += '\'';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        texto += s[i++];
      }
      tokens.push_back({Token::Tipo::Texto, std::move(texto)});
    } else if (c == '[' || c == '"') {
      char fecho = c == '[' ? ']' : '"';
      std::string texto;
      ++i;
      for (;;) {
        if (i >= s.size()) throw sintaxe(std::string(1, c) + texto);
        if (s[i] == fecho) {
          // The closing character is escaped by doubling, as in strings: [a]]b] yields a]b.
          if (i + 1 < s.size() && s[i + 1] == fecho) {
            texto += fecho;
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        texto += s[i++];
      }
      tokens.push_back({Token::Tipo::Delimitado, std::move(texto)});
    } else if (c == '@') {
      std::size_t inicio = i;
      bool global = i + 1 < s.size() && s[i + 1] == '@';
      i += global ? 2 : 1;
      while (i < s.size() && caractereDeNome(s[i])) ++i;
      tokens.push_back({global ? Token::Tipo::Global : Token::Tipo::Variavel,
                        std::string(s.substr(inicio, i - inicio))});
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      std::size_t inicio = i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
      // Decimals, exponents and hexadecimal forms are refused here. The message includes the first
      // character after the digits, so 1.5 is reported near '1.' and 12abc near '12a'.
      if (i < s.size() && (s[i] == '.' || std::isalpha(static_cast<unsigned char>(s[i]))))
        throw foraDoSubconjunto(std::string(s.substr(inicio, i + 1 - inicio)));
      tokens.push_back({Token::Tipo::Numero, std::string(s.substr(inicio, i - inicio))});
    } else if (caractereDeNome(c)) {
      std::size_t inicio = i;
      while (i < s.size() && caractereDeNome(s[i])) ++i;
      tokens.push_back({Token::Tipo::Palavra, std::string(s.substr(inicio, i - inicio))});
    } else {
      static constexpr std::string_view kDuplos[] = {"<=", ">=", "<>", "!="};
      std::string simbolo(1, c);
      // Near the end of the text substr returns fewer than two characters, which matches no pair,
      // so the single character stands.
      for (auto d : kDuplos)
        if (s.substr(i, 2) == d) simbolo = d;
      i += simbolo.size();
      tokens.push_back({Token::Tipo::Simbolo, std::move(simbolo)});
    }
  }
  // The closing Fim lets the parser look one token ahead from any other token without a bounds
  // check.
  tokens.push_back({Token::Tipo::Fim, ""});
  return tokens;
}

// Tells where a new command may begin without a semicolon, as in SELECT 1 SELECT 2. The list has
// to match the words comando() branches on: a command missing here would be rejected when it
// follows another directly.
bool iniciaComando(const Token& t) {
  static constexpr std::string_view kInicios[] = {"SELECT", "INSERT", "UPDATE", "CREATE",
                                                  "DROP",   "IF",     "SET"};
  if (t.tipo != Token::Tipo::Palavra) return false;
  for (auto k : kInicios)
    if (IguaisSemCaixa(t.texto, k)) return true;
  return false;
}

class Analisador {
 public:
  explicit Analisador(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  // Stray semicolons are skipped, so an empty batch gives an empty list. Each pass must consume a
  // whole command, and whatever is left over is judged below.
  std::vector<Comando> lote() {
    std::vector<Comando> comandos;
    for (;;) {
      while (simbolo(";")) {
      }
      if (atual().tipo == Token::Tipo::Fim) return comandos;
      comandos.push_back(comando());
      // This is where unsupported tails of a command surface: in SELECT a FROM t ORDER BY a,
      // selecionar() stops at ORDER, which is then reported as outside the subset. A leftover
      // symbol or literal is a syntax error instead.
      const Token& proximo = atual();
      if (proximo.tipo != Token::Tipo::Fim && !(proximo.tipo == Token::Tipo::Simbolo && proximo.texto == ";") &&
          !iniciaComando(proximo))
        throw proximo.tipo == Token::Tipo::Palavra ? foraDoSubconjunto(proximo.texto) : sintaxe(mostrar(proximo));
    }
  }

 private:
  const Token& atual() const { return t_[i_]; }
  // Stays on Fim once there, so the cursor cannot run off the vector.
  Token avancar() { return t_[i_ < t_.size() - 1 ? i_++ : i_]; }

  static std::string mostrar(const Token& t) { return t.texto; }

  // Fim has no text to show, so at the end of the batch the token before it is named: a lone
  // SELECT is reported near 'SELECT'.
  Falha erroAqui() const {
    const Token& t = atual();
    if (t.tipo == Token::Tipo::Fim) return sintaxe(i_ > 0 ? mostrar(t_[i_ - 1]) : "");
    return sintaxe(mostrar(t));
  }

  // Consumes the word only on a match, so callers can try alternatives in turn, or call it just to
  // skip an optional word. The bare ++i_ cannot pass Fim, because the current token is known to be
  // a Palavra.
  bool palavra(std::string_view chave) {
    if (atual().tipo == Token::Tipo::Palavra && IguaisSemCaixa(atual().texto, chave)) {
      ++i_;
      return true;
    }
    return false;
  }
  void exigirPalavra(std::string_view chave) {
    if (!palavra(chave)) throw erroAqui();
  }
  bool simbolo(std::string_view s) {
    if (atual().tipo == Token::Tipo::Simbolo && atual().texto == s) {
      ++i_;
      return true;
    }
    return false;
  }
  void exigirSimbolo(std::string_view s) {
    if (!simbolo(s)) throw erroAqui();
  }

  // No word is reserved at this level: any Palavra is taken as a name, so callers must test for
  // keywords first.
  std::string identificador() {
    if (atual().tipo != Token::Tipo::Palavra && atual().tipo != Token::Tipo::Delimitado) throw erroAqui();
    return avancar().texto;
  }

  // Reads one to three dotted parts. chave is built from the last part alone, so a database or
  // schema prefix does not affect it.
  Nome nome() {
    Nome n;
    n.partes.push_back(identificador());
    while (simbolo(".")) n.partes.push_back(identificador());
    if (n.partes.size() > 3) throw foraDoSubconjunto(n.escrito());
    n.chave = Maiusculas(n.ultima());
    return n;
  }

  // The sign comes from the caller because a Numero token holds digits only. Values outside the
  // signed 64-bit range are refused, not wrapped.
  std::int64_t inteiro(bool negativo) {
    if (atual().tipo != Token::Tipo::Numero) throw erroAqui();
    std::string digitos = avancar().texto;
    std::uint64_t n = 0;
    for (char c : digitos) {
      // Leaves room for any next digit, so n * 10 + 9 cannot wrap. Nothing valid is lost: a larger
      // n followed by one more digit is far beyond the signed range anyway.
      if (n > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) throw foraDoSubconjunto(digitos);
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    // The negative side reaches one further: -9223372036854775808 is accepted, the same digits
    // without the sign are not.
    if (n > (negativo ? 9223372036854775808ull : 9223372036854775807ull)) throw foraDoSubconjunto(digitos);
    // Negating while still unsigned avoids the signed overflow that the lowest value would cause.
    return negativo ? static_cast<std::int64_t>(0 - n) : static_cast<std::int64_t>(n);
  }

  // On false nothing has been consumed and valor is untouched, so the caller can try another
  // reading of the same token.
  bool literal(Valor& valor) {
    if (atual().tipo == Token::Tipo::Texto) {
      valor = avancar().texto;
      return true;
    }
    if (palavra("NULL")) {
      valor = std::monostate{};
      return true;
    }
    // A sign is taken only when a number follows; otherwise it stays in place for the caller to
    // reject. Blanks are gone by now, so - 5 reads as -5.
    if (atual().tipo == Token::Tipo::Simbolo && (atual().texto == "-" || atual().texto == "+") &&
        t_[i_ + 1].tipo == Token::Tipo::Numero) {
      bool negativo = avancar().texto == "-";
      valor = inteiro(negativo);
      return true;
    }
    if (atual().tipo == Token::Tipo::Numero) {
      valor = inteiro(false);
      return true;
    }
    return false;
  }

  // Literals are tried first, since NULL is a Palavra and would otherwise be read as a column.
  // There are no operators: in a + 1 the parser returns after a and leaves the + to the caller.
  Expressao expressao() {
    Expressao e;
    if (literal(e.literal)) return e;
    switch (atual().tipo) {
      case Token::Tipo::Variavel:
        e.tipo = Expressao::Tipo::Parametro;
        e.nome = avancar().texto;
        e.chave = Maiusculas(e.nome);
        return e;
      case Token::Tipo::Global:
        e.tipo = Expressao::Tipo::Global;
        e.nome = avancar().texto;
        return e;
      case Token::Tipo::Palavra:
      case Token::Tipo::Delimitado: {
        // Only a bare word followed by a parenthesis is a call; a bracketed name is read as a
        // column.
        if (atual().tipo == Token::Tipo::Palavra && t_[i_ + 1].tipo == Token::Tipo::Simbolo &&
            t_[i_ + 1].texto == "(") {
          // A built-in function; which ones exist is the catalogue's to say.
          e.tipo = Expressao::Tipo::Funcao;
          e.nome = avancar().texto;
          e.chave = Maiusculas(e.nome);
          exigirSimbolo("(");
          if (!simbolo(")")) {
            do {
              e.argumentos.push_back(expressao());
            } while (simbolo(","));
            exigirSimbolo(")");
          }
          return e;
        }
        // A prefix is dropped: t.Name becomes Name.
        e.tipo = Expressao::Tipo::Coluna;
        e.nome = nome().ultima();
        return e;
      }
      default:
        throw erroAqui();
    }
  }

  // Without WHERE the list is empty. Conditions are equalities joined by AND; an OR is left unread
  // and rejected by lote().
  std::vector<Igualdade> onde() {
    std::vector<Igualdade> condicao;
    if (!palavra("WHERE")) return condicao;
    do {
      Igualdade igualdade;
      igualdade.esquerda = expressao();
      if (!simbolo("=")) {
        // Text that just ends is a syntax error, whereas another token here, such as <, is
        // reported as unsupported.
        if (atual().tipo == Token::Tipo::Fim) throw erroAqui();
        throw foraDoSubconjunto(mostrar(atual()));
      }
      igualdade.direita = expressao();
      condicao.push_back(std::move(igualdade));
    } while (palavra("AND"));
    return condicao;
  }

  // The first word picks the command and is consumed by the test itself, so the methods called
  // here start at the word after it.
  Comando comando() {
    if (palavra("IF")) return {seExiste()};
    if (palavra("CREATE")) {
      if (!palavra("TABLE")) throw foraDoSubconjunto("CREATE " + mostrar(atual()));
      return {criarTabela()};
    }
    if (palavra("DROP")) {
      if (!palavra("TABLE")) throw foraDoSubconjunto("DROP " + mostrar(atual()));
      ApagarTabela a;
      // IF is tested before the name, so a table called IF has to be written [IF].
      if (palavra("IF")) {
        exigirPalavra("EXISTS");
        a.seExistir = true;
      }
      a.nome = nome();
      return {a};
    }
    if (palavra("INSERT")) return {inserir()};
    if (palavra("SELECT")) return {selecionar()};
    if (palavra("UPDATE")) return {atualizar()};
    if (palavra("SET")) {
      // Refuses assignments such as SET @x = 1, where a Variavel follows SET.
      if (atual().tipo != Token::Tipo::Palavra) throw foraDoSubconjunto("SET " + mostrar(atual()));
      Definir d;
      if (palavra("LANGUAGE")) {
        d.opcao = Definir::Opcao::Idioma;
      } else if (palavra("DATEFORMAT")) {
        d.opcao = Definir::Opcao::FormatoData;
      }
      if (d.opcao != Definir::Opcao::Outra) {
        // A name, a quoted or bracketed one (a language's name may hold blanks).
        const auto tipo = atual().tipo;
        if (tipo != Token::Tipo::Palavra && tipo != Token::Tipo::Texto && tipo != Token::Tipo::Delimitado)
          throw erroAqui();
        d.valor = atual().texto;
        ++i_;
        return {d};
      }
      // Other options are read past and their content discarded. In SET NOCOUNT ON SELECT 1 the
      // skipping stops at SELECT, which then becomes its own command. A token such as = or a
      // string raises an error.
      while (atual().tipo != Token::Tipo::Fim && !(atual().tipo == Token::Tipo::Simbolo && atual().texto == ";") &&
             !iniciaComando(atual())) {
        if (atual().tipo != Token::Tipo::Palavra && atual().tipo != Token::Tipo::Numero &&
            !(atual().tipo == Token::Tipo::Simbolo && (atual().texto == "," || atual().texto == "-")))
          throw foraDoSubconjunto("SET " + mostrar(atual()));
        ++i_;
      }
      return {Definir{}};
    }
    if (atual().tipo == Token::Tipo::Palavra) throw foraDoSubconjunto(atual().texto);
    throw erroAqui();
  }

  // Accepts a single form of test: whether INFORMATION_SCHEMA.TABLES has a row with TABLE_NAME
  // equal to a string literal. A database prefix before INFORMATION_SCHEMA is allowed but not
  // recorded.
  SeExiste seExiste() {
    SeExiste s;
    s.negado = palavra("NOT");
    exigirPalavra("EXISTS");
    exigirSimbolo("(");
    exigirPalavra("SELECT");
    exigirSimbolo("*");
    exigirPalavra("FROM");
    Nome visao = nome();
    if (visao.partes.size() < 2 || !IguaisSemCaixa(visao.partes[visao.partes.size() - 2], "INFORMATION_SCHEMA") ||
        !IguaisSemCaixa(visao.ultima(), "TABLES"))
      throw foraDoSubconjunto(visao.escrito());
    exigirPalavra("WHERE");
    if (!palavra("TABLE_NAME")) throw foraDoSubconjunto(mostrar(atual()));
    exigirSimbolo("=");
    if (atual().tipo != Token::Tipo::Texto) throw foraDoSubconjunto(mostrar(atual()));
    s.tabela = avancar().texto;
    if (!simbolo(")")) throw foraDoSubconjunto(mostrar(atual()));
    if (atual().tipo == Token::Tipo::Fim) throw erroAqui();
    // The body is exactly one command; what follows it belongs to the batch and does not depend on
    // the test. It is held by pointer because a Comando can itself contain a SeExiste, and copies
    // share the one constant body.
    s.corpo = std::make_shared<const Comando>(comando());
    return s;
  }

  std::vector<std::string> listaDeColunas() {
    std::vector<std::string> colunas;
    exigirSimbolo("(");
    do {
      colunas.push_back(identificador());
      // The sort direction is consumed and dropped; the empty body is intentional, as the calls do
      // the work.
      if (palavra("ASC") || palavra("DESC")) {
      }
    } while (simbolo(","));
    exigirSimbolo(")");
    return colunas;
  }

  // Returns false with the cursor unmoved when no key starts here. The caller fills in colunas,
  // because a table-level key lists its columns and a column-level one does not.
  bool chave(DefinicaoChave& c) {
    if (palavra("PRIMARY")) {
      exigirPalavra("KEY");
      c.primaria = true;
    } else if (palavra("UNIQUE")) {
      c.primaria = false;
    } else {
      return false;
    }
    if (palavra("CLUSTERED") || palavra("NONCLUSTERED")) {
    }
    return true;
  }

  TipoColuna tipo(const std::string& coluna) {
    std::string nomeTipo = identificador();
    struct Conhecido {
      std::string_view nome;
      Tipo tipo;
      int maximo;  // 0: takes no length
    };
    static constexpr Conhecido kTipos[] = {
        {"int", Tipo::Int, 0},         {"integer", Tipo::Int, 0},
        {"bigint", Tipo::BigInt, 0},   {"varchar", Tipo::VarChar, 8000},
        {"nvarchar", Tipo::NVarChar, 4000}, {"text", Tipo::Text, 0},
        {"ntext", Tipo::NText, 0},     {"datetime", Tipo::DateTime, 0},
        {"uniqueidentifier", Tipo::UniqueIdentifier, 0}};
    for (const auto& k : kTipos) {
      if (!IguaisSemCaixa(k.nome, nomeTipo)) continue;
      // varchar and nvarchar written without a length get 1; types that take no length get 0, and
      // a parenthesis after them is left unread, so int(4) ends in a syntax error.
      TipoColuna t{k.tipo, k.maximo ? 1 : 0};
      if (k.maximo && simbolo("(")) {
        if (palavra("MAX")) {
          t.tamanho = kTamanhoMax;
        } else {
          // Kept in 64 bits until both range checks pass, so the narrowing to int below cannot
          // change the value.
          std::int64_t n = inteiro(false);
          if (n > k.maximo)
            throw Falha{{131, 2, 16,
                         fmt::format("The size ({}) given to the column '{}' exceeds the maximum allowed "
                                     "for any data type ({}).",
                                     n, coluna, 8000)}};
          if (n < 1) throw erroAqui();
          t.tamanho = static_cast<int>(n);
        }
        exigirSimbolo(")");
      }
      return t;
    }
    throw Falha{{2715, 6, 16,
                 fmt::format("Column, parameter, or variable #{}: Cannot find data type {}.", numeroColuna_,
                             nomeTipo)}};
  }

  // Parentheses are peeled by recursion, each level demanding its own closing one: DEFAULT ((0))
  // goes down two levels before reading 0.
  void padrao(DefinicaoColuna& c) {
    if (simbolo("(")) {
      padrao(c);
      exigirSimbolo(")");
      return;
    }
    if (palavra("NEWSEQUENTIALID") || palavra("NEWID")) {
      // The word has already been consumed, so the previous token is read again to learn which of
      // the two it was.
      c.padrao = IguaisSemCaixa(t_[i_ - 1].texto, "NEWID") ? DefinicaoColuna::Padrao::NovoId
                                                           : DefinicaoColuna::Padrao::NovoIdSequencial;
      exigirSimbolo("(");
      exigirSimbolo(")");
      return;
    }
    if (!literal(c.valorPadrao)) throw foraDoSubconjunto(mostrar(atual()));
    c.padrao = DefinicaoColuna::Padrao::Literal;
  }

  CriarTabela criarTabela() {
    CriarTabela ct;
    ct.nome = nome();
    exigirSimbolo("(");
    // One parser handles the whole batch, so the count restarts for each table. Keys are not
    // counted; tipo() quotes the number in its error.
    numeroColuna_ = 0;
    do {
      DefinicaoChave k;
      if (palavra("CONSTRAINT")) {
        k.nome = identificador();
        if (!chave(k)) throw foraDoSubconjunto(mostrar(atual()));
        k.colunas = listaDeColunas();
        ct.chaves.push_back(std::move(k));
        // In a do-while, continue jumps to the condition, so the comma after this key is still
        // consumed.
        continue;
      }
      if (chave(k)) {
        k.colunas = listaDeColunas();
        ct.chaves.push_back(std::move(k));
        continue;
      }
      ++numeroColuna_;
      DefinicaoColuna c;
      c.nome = identificador();
      c.tipo = tipo(c.nome);
      // Column options may come in any order and repeat; the loop ends at the first token that
      // starts none of them.
      for (;;) {
        DefinicaoChave kc;
        if (palavra("CONSTRAINT")) {
          kc.nome = identificador();
          if (palavra("DEFAULT")) {
            padrao(c);
            continue;
          }
          if (!chave(kc)) throw foraDoSubconjunto(mostrar(atual()));
        }
        // A non-empty kc.nome means CONSTRAINT was read and chave() has already consumed the key.
        // The tests on it keep NULL, NOT and DEFAULT from being tried then, and keep chave() from
        // running twice.
        if (kc.nome.empty() && palavra("NULL")) {
          c.nulo = true;
        } else if (kc.nome.empty() && palavra("NOT")) {
          exigirPalavra("NULL");
          c.nulo = false;
        } else if (kc.nome.empty() && palavra("DEFAULT")) {
          padrao(c);
        } else if (!kc.nome.empty() || chave(kc)) {
          if (kc.primaria) c.nulo = false;
          // A key written on a column is stored in the same list as table-level keys: id int
          // PRIMARY KEY adds an unnamed primary key over id alone.
          kc.colunas = {c.nome};
          ct.chaves.push_back(std::move(kc));
        } else {
          break;
        }
      }
      ct.colunas.push_back(std::move(c));
    } while (simbolo(","));
    exigirSimbolo(")");
    return ct;
  }

  Inserir inserir() {
    Inserir ins;
    palavra("INTO");
    ins.tabela = nome();
    if (atual().tipo == Token::Tipo::Simbolo && atual().texto == "(") ins.colunas = listaDeColunas();
    if (palavra("SELECT")) {
      std::vector<Expressao> linha;
      do {
        linha.push_back(expressao());
      } while (simbolo(","));
      ins.linhas.push_back(std::move(linha));
      ins.seAusente = seAusente();
      return ins;
    }
    if (!palavra("VALUES")) throw foraDoSubconjunto(mostrar(atual()));
    do {
      exigirSimbolo("(");
      std::vector<Expressao> linha;
      do {
        linha.push_back(expressao());
      } while (simbolo(","));
      exigirSimbolo(")");
      ins.linhas.push_back(std::move(linha));
    } while (simbolo(","));
    return ins;
  }

  // WHERE NOT EXISTS (SELECT 1 FROM t WITH (UPDLOCK, HOLDLOCK) WHERE ...),
  // SERIALIZABLE standing for HOLDLOCK as in SQL Server.
  SeAusente seAusente() {
    if (!palavra("WHERE")) throw foraDoSubconjunto(atual().tipo == Token::Tipo::Fim ? "SELECT" : mostrar(atual()));
    if (!palavra("NOT")) throw foraDoSubconjunto(mostrar(atual()));
    exigirPalavra("EXISTS");
    exigirSimbolo("(");
    exigirPalavra("SELECT");
    Valor ignorado;
    if (!simbolo("*") && !literal(ignorado)) throw foraDoSubconjunto(mostrar(atual()));
    exigirPalavra("FROM");
    SeAusente s;
    s.tabela = nome();
    bool atualizacao = false, serializavel = false;
    if (palavra("WITH")) {
      exigirSimbolo("(");
      do {
        const std::string dica = identificador();
        atualizacao = atualizacao || IguaisSemCaixa(dica, "UPDLOCK");
        serializavel = serializavel || IguaisSemCaixa(dica, "HOLDLOCK") || IguaisSemCaixa(dica, "SERIALIZABLE");
      } while (simbolo(","));
      exigirSimbolo(")");
    }
    if (!atualizacao || !serializavel) throw foraDoSubconjunto("NOT EXISTS without WITH (UPDLOCK, HOLDLOCK)");
    s.onde = onde();
    if (s.onde.empty()) throw foraDoSubconjunto(mostrar(atual()));
    exigirSimbolo(")");
    return s;
  }

  Selecionar selecionar() {
    Selecionar s;
    if (palavra("TOP")) {
      // Both TOP 5 and TOP (5) are accepted; the closing parenthesis is demanded only if one was
      // opened.
      bool parenteses = simbolo("(");
      s.topo = inteiro(false);
      if (parenteses) exigirSimbolo(")");
    }
    do {
      ItemSelecao item;
      if (simbolo("*")) {
        item.todas = true;
      } else {
        item.expressao = expressao();
        // An alias needs AS: in SELECT a b the b is left over and lote() rejects it.
        if (palavra("AS")) item.alias = identificador();
      }
      s.itens.push_back(std::move(item));
    } while (simbolo(","));
    // WHERE is read only after FROM, so SELECT 1 WHERE 1 = 1 is refused as unsupported near WHERE.
    if (palavra("FROM")) {
      s.tabela = nome();
      s.onde = onde();
    }
    return s;
  }

  Atualizar atualizar() {
    Atualizar a;
    a.tabela = nome();
    exigirPalavra("SET");
    do {
      std::string coluna = nome().ultima();
      exigirSimbolo("=");
      // The evaluation order of the two arguments is harmless: std::move is only a cast, and
      // expressao() does not touch coluna.
      a.atribuicoes.emplace_back(std::move(coluna), expressao());
    } while (simbolo(","));
    a.onde = onde();
    return a;
  }

  std::vector<Token> t_;
  // Index of the next unread token; it stays at or before the final Fim, which atual() and the
  // one-token lookaheads rely on.
  std::size_t i_ = 0;
  int numeroColuna_ = 0;
};

}  // namespace

std::string Nome::escrito() const {
  std::string s;
  for (const auto& p : partes) s += (s.empty() ? "" : ".") + p;
  return s;
}

// Returns nullopt on success. comandos is assigned only after the whole batch has parsed, so on an
// error it keeps its previous content. Tokens copy their text, so sql need not outlive the call.
std::optional<ErroSql> Analisar(std::string_view sql, std::vector<Comando>& comandos) {
  try {
    Analisador analisador(tokenizar(sql));
    comandos = analisador.lote();
    return std::nullopt;
  } catch (const Falha& f) {
    return f.erro;
  }
}

ErroSql ErroForaDoSubconjunto(std::string_view perto) {
  return {50000, 1, 16, fmt::format("devdb runs only a subset of T-SQL; not supported near '{}'.", perto)};
}

}  // namespace devdb
