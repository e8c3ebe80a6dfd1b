// Strict UTF-8: no overlong form, surrogate or code point past U+10FFFF.
// The one reading of it that the settings, the driver's texts and the
// metrics share. Header only, so that every unit built alone (the fuzz
// targets) has it.
#pragma once

#include <cstddef>
#include <string_view>

namespace telvora {

// U+FFFD, in UTF-8.
inline constexpr std::string_view kSubstitutoUtf8 = "\xEF\xBF\xBD";

struct SequenciaUtf8 {
  char32_t codigo = 0;  // the code point; 0 when ill-formed
  // The bytes of the well-formed sequence; when there is none, minus the
  // length of its longest ill-formed start (at least 1), which one U+FFFD
  // stands for, as Unicode recommends.
  int tamanho = 0;
};

// The sequence at the start of `s`, which is not empty.
inline SequenciaUtf8 LerSequenciaUtf8(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  std::size_t n = 0;
  char32_t codigo = 0;
  unsigned char min = 0x80, max = 0xBF;  // the second byte's range
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    codigo = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    codigo = c & 0x0F;
    if (c == 0xE0) min = 0xA0;  // overlong
    if (c == 0xED) max = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    codigo = c & 0x07;
    if (c == 0xF0) min = 0x90;  // overlong
    if (c == 0xF4) max = 0x8F;  // past U+10FFFF
  } else {
    return {0, -1};
  }
  for (std::size_t i = 1; i < n; ++i) {
    const bool dentro = i < s.size() && (i == 1 ? b(i) >= min && b(i) <= max : b(i) >= 0x80 && b(i) <= 0xBF);
    if (!dentro) return {0, -static_cast<int>(i)};
    codigo = (codigo << 6) | (b(i) & 0x3F);
  }
  return {codigo, static_cast<int>(n)};
}

}  // namespace telvora
