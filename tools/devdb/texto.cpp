/*
 * Converts text to UTF-8 from UTF-16LE or single-byte input and back to UTF-16LE, and compares it
 * without regard to ASCII case. The conversions go one code point at a time: proximoUtf8 reads
 * UTF-8, acrescentarUtf8 writes it, and their callers split or join surrogate pairs. Malformed
 * sequences become U+FFFD, so a conversion has no failure result. The functions share no mutable
 * state.
 */
#include "texto.h"

#include <algorithm>
#include <cctype>

namespace devdb {
namespace {

constexpr char32_t kSubstituto = 0xFFFD;

// Expects a code point that is not a surrogate and does not check; DeUtf16 replaces those first.
// U+00E9 takes the two-byte form, C3 A9.
void acrescentarUtf8(std::string& saida, char32_t c) {
  if (c < 0x80) {
    saida += static_cast<char>(c);
  } else if (c < 0x800) {
    saida += static_cast<char>(0xC0 | (c >> 6));
    saida += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    saida += static_cast<char>(0xE0 | (c >> 12));
    saida += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    saida += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    saida += static_cast<char>(0xF0 | (c >> 18));
    saida += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    saida += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    saida += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes one code point at `i`, advancing it; malformed input gives U+FFFD.
char32_t proximoUtf8(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i++]);
  if (b < 0x80) return b;
  int extra = 0;
  char32_t c = 0;
  if ((b & 0xE0) == 0xC0) {
    extra = 1;
    c = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    extra = 2;
    c = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    extra = 3;
    c = b & 0x07;
  } else {
    return kSubstituto;
  }
  for (int k = 0; k < extra; ++k) {
    // The byte that breaks a sequence is not consumed, so it is decoded on its own next: C3 41
    // gives U+FFFD and then "A".
    if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return kSubstituto;
    c = (c << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  }
  // The smallest value that needs each count of continuation bytes. It rejects overlong forms: C0
  // 80 decodes to 0, below 0x80.
  static constexpr char32_t kMinimo[] = {0, 0x80, 0x800, 0x10000};
  if (c < kMinimo[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kSubstituto;
  return c;
}

}  // namespace

std::string DeUtf16(const std::uint8_t* bytes, std::size_t tamanho) {
  std::size_t n = tamanho / 2;
  // Statement texts are ASCII but for their literals: copy such a run
  // byte for byte, then convert the rest one unit at a time.
  std::string saida(n, '\0');
  std::size_t i = 0;
  for (; i < n && bytes[2 * i + 1] == 0 && bytes[2 * i] < 0x80; ++i) saida[i] = static_cast<char>(bytes[2 * i]);
  saida.resize(i);
  for (; i < n; ++i) {
    char32_t u = bytes[2 * i] | (bytes[2 * i + 1] << 8);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      char32_t v = bytes[2 * i + 2] | (bytes[2 * i + 3] << 8);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        acrescentarUtf8(saida, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) u = kSubstituto;
    acrescentarUtf8(saida, u);
  }
  return saida;
}

void AcrescentarUtf16(std::vector<std::uint8_t>& saida, std::string_view utf8) {
  auto unidade = [&](char32_t u) {
    saida.push_back(static_cast<std::uint8_t>(u & 0xFF));
    saida.push_back(static_cast<std::uint8_t>(u >> 8));
  };
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t c = proximoUtf8(utf8, i);
    if (c >= 0x10000) {
      c -= 0x10000;
      unidade(0xD800 + (c >> 10));
      unidade(0xDC00 + (c & 0x3FF));
    } else {
      unidade(c);
    }
  }
}

std::size_t UnidadesUtf16(std::string_view utf8) {
  std::size_t n = 0;
  // Counting with the decoder that AcrescentarUtf16 uses keeps the two in agreement on invalid
  // input too.
  for (std::size_t i = 0; i < utf8.size();) n += proximoUtf8(utf8, i) >= 0x10000 ? 2 : 1;
  return n;
}

std::string DeLatin1(const std::uint8_t* bytes, std::size_t tamanho) {
  std::string saida;
  saida.reserve(tamanho);
  for (std::size_t i = 0; i < tamanho; ++i) acrescentarUtf8(saida, bytes[i]);
  return saida;
}

namespace {
// ASCII letters only, as the collation rules above say; no locale look-up.
char maiuscula(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

std::string Maiusculas(std::string_view texto) {
  std::string saida(texto);
  for (char& c : saida) c = maiuscula(c);
  return saida;
}

bool IguaisSemCaixa(std::string_view a, std::string_view b) {
  // The sizes must be compared first, because std::equal reads as many characters of b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return maiuscula(x) == maiuscula(y); });
}

// An empty trecho is found in any text.
bool ContemSemCaixa(std::string_view texto, std::string_view trecho) {
  return Maiusculas(texto).find(Maiusculas(trecho)) != std::string::npos;
}

}  // namespace devdb
