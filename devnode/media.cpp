/*
 * Chooses a media type either from a file name or from content bytes. The two functions share no
 * state, so a caller can try the name first and turn to the bytes when it gets an empty string.
 * Sniffing always ends with an answer: fixed signatures are tested first, then RIFF and ISO media
 * containers, then HTML, and finally a scan for control bytes decides between text and binary.
 */
#include "devnode/media.h"

#include <utility>

namespace devnode {

std::string mediaTypeOf(std::string_view name) {
  // Only what follows the last dot counts: "a.tar.gz" is looked up as "gz" and gives "", as does a
  // name that ends in a dot.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"pdf", "application/pdf"},
      {"mp4", "video/mp4"},
      {"mov", "video/quicktime"},
      {"mp3", "audio/mpeg"},
      {"wasm", "application/wasm"},
  };
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return std::string(type);
  }
  return "";
}

namespace {

// Folds the ASCII capitals of `text` alone, so `prefix` must be given in lower case; a capital in
// it could never match.
bool startsWithFolded(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string sniffMediaType(std::string_view head) {
  head = head.substr(0, kSniffBytes);
  struct signature {
    std::string_view prefix;
    std::string_view type;
  };
  // The wasm signature begins with a NUL byte, so its length is given explicitly. Without it the
  // view would be empty and match every input.
  static constexpr signature kExact[] = {
      {std::string_view("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"%PDF-", "application/pdf"},
      {"ID3", "audio/mpeg"},
      {"OggS", "application/ogg"},
      {std::string_view("\0asm", 4), "application/wasm"},
      {std::string_view("PK\x03\x04", 4), "application/zip"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"BM", "image/bmp"},
  };
  for (const auto& [prefix, type] : kExact) {
    if (head.starts_with(prefix)) return std::string(type);
  }
  // Bytes 4 to 7 hold the RIFF chunk size and are skipped; the form name follows at 8.
  if (head.size() >= 12 && head.substr(0, 4) == "RIFF") {
    if (head.substr(8, 4) == "WEBP") return "image/webp";
    if (head.substr(8, 4) == "WAVE") return "audio/wave";
    if (head.substr(8, 4) == "AVI ") return "video/avi";
  }
  // ISO base media: a box size, then "ftyp" and the major brand.
  if (head.size() >= 12 && head.substr(4, 4) == "ftyp") {
    return head.substr(8, 4) == "qt  " ? "video/quicktime" : "video/mp4";
  }
  std::string_view text = head;
  if (text.starts_with("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  size_t lead = text.find_first_not_of(" \t\n\r\f");
  text = lead == std::string_view::npos ? std::string_view() : text.substr(lead);
  for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body", "<script", "<p>"}) {
    if (startsWithFolded(text, tag)) return "text/html; charset=utf-8";
  }
  // The scan covers `head` rather than the trimmed `text`. Bytes from 0x80 up pass, so UTF-8
  // counts as text, and so does empty input.
  for (unsigned char c : head) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1B) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace devnode
