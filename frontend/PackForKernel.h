#pragma once
// Every user text placed inside a kernel program travels as an expression
// that rebuilds its exact bytes from base64, so no quoting or escaping is
// ever needed and any byte sequence passes through the kernel's parser.
#include <cstddef>
#include <string>
#include <string_view>

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string encodeBase64(std::string_view bytes);

// Replaces `text` by its packed form and returns it:
//   ""                                      for the empty text,
//   Developer`DecodeBase64["..."]           for up to 15,000,000 bytes,
//   StringJoin[Map[Developer`DecodeBase64,{"...","..."}]]  beyond that,
// with base64 pieces of at most 20,000,000 characters.
std::string& packForKernel(std::string& text);

// Base64 characters per piece.
inline constexpr std::size_t kPackPieceLength = 20000000;
