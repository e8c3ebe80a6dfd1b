// Text helpers shared by the wire layer and the SQL engine: UTF-8 inside,
// UTF-16LE on the wire, and the letter-case rules of a case-insensitive
// collation (ASCII letters only; other characters compare as they are).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace devdb {

// UTF-16LE bytes to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string DeUtf16(const std::uint8_t* bytes, std::size_t tamanho);
// Appends the UTF-16LE form of a UTF-8 text; invalid UTF-8 becomes U+FFFD.
void AcrescentarUtf16(std::vector<std::uint8_t>& saida, std::string_view utf8);
// The number of UTF-16 code units of a UTF-8 text (what nvarchar(n) counts).
std::size_t UnidadesUtf16(std::string_view utf8);
// Single-byte (code page 1252 read as Latin-1) bytes to UTF-8.
std::string DeLatin1(const std::uint8_t* bytes, std::size_t tamanho);

std::string Maiusculas(std::string_view texto);
bool IguaisSemCaixa(std::string_view a, std::string_view b);
bool ContemSemCaixa(std::string_view texto, std::string_view trecho);

}  // namespace devdb
