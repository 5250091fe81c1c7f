#include "platform/log.h"

#include <cerrno>
#include <chrono>
#include <ctime>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/encoding.h"
#include "platform/fs.h"
#include "platform/os_error.h"

namespace platform {
namespace {

// Writes the whole buffer to standard error. One write call carries the whole line in the normal
// case, so concurrent lines never interleave; the loop only continues after a signal or a short
// write to a full pipe.
void writeStderr(std::string_view data) {
  while (!data.empty()) {
#ifdef _WIN32
    int written = ::_write(2, data.data(), static_cast<unsigned>(data.size()));
#else
    ssize_t written = ::write(2, data.data(), data.size());
#endif
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // standard error is gone; there is nowhere left to report it
    }
    data.remove_prefix(static_cast<size_t>(written));
  }
}

// Code points that are not letters, marks, numbers, punctuation, symbols or the ASCII space:
// C1 controls, other spaces, line and paragraph separators, format characters, private use and
// non-characters. Go escapes these in %q. Unassigned code points are not listed and pass as
// printable.
struct codeRange {
  char32_t first;
  char32_t last;
};
constexpr codeRange kNonPrintable[] = {
    {0x0080, 0x00a0},   {0x00ad, 0x00ad},    {0x0600, 0x0605},   {0x061c, 0x061c},
    {0x06dd, 0x06dd},   {0x070f, 0x070f},    {0x08e2, 0x08e2},   {0x1680, 0x1680},
    {0x180e, 0x180e},   {0x2000, 0x200f},    {0x2028, 0x202f},   {0x205f, 0x2064},
    {0x2066, 0x206f},   {0x3000, 0x3000},    {0xd800, 0xf8ff},   {0xfdd0, 0xfdef},
    {0xfeff, 0xfeff},   {0xfff9, 0xfffb},    {0xfffe, 0xffff},   {0x110bd, 0x110bd},
    {0x110cd, 0x110cd}, {0x1bca0, 0x1bca3},  {0x1d173, 0x1d17a}, {0xe0001, 0xe0001},
    {0xe0020, 0xe007f}, {0xf0000, 0x10ffff},
};

bool isPrintable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7f) return false;
  if (cp < 0x7f) return true;
  // Every plane ends with two non-characters.
  if ((cp & 0xfffe) == 0xfffe) return false;
  for (const codeRange& range : kNonPrintable) {
    if (cp < range.first) return true;
    if (cp <= range.last) return false;
  }
  return true;
}

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[value >> shift & 0xf];
}

}  // namespace

void useBinaryStandardStreams() {
#ifdef _WIN32
  (void)::_setmode(::_fileno(stdin), _O_BINARY);
  (void)::_setmode(::_fileno(stdout), _O_BINARY);
  (void)::_setmode(::_fileno(stderr), _O_BINARY);
  // The bytes written are UTF-8: a console shows them as such.
  ::SetConsoleOutputCP(CP_UTF8);
  ::SetConsoleCP(CP_UTF8);
#endif
}

void makeStandardOutputPrivate() {
  // A redirection into a file ("> invitation.json") creates it with the shell's umask on Linux,
  // and with the entries the folder hands down on Windows (in C:\ProgramData every user may
  // read them): often readable by every account. Terminals and pipes are left alone.
#ifdef _WIN32
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE || ::GetFileType(out) != FILE_TYPE_DISK) return;
  std::wstring name(MAX_PATH, L'\0');
  DWORD length = ::GetFinalPathNameByHandleW(out, name.data(), static_cast<DWORD>(name.size()), 0);
  if (length >= name.size()) {
    name.resize(length);
    length = ::GetFinalPathNameByHandleW(out, name.data(), static_cast<DWORD>(name.size()), 0);
  }
  if (length == 0 || length >= name.size()) return;
  name.resize(length);
  // The owner-only entry that setMode gives key files; the owner may always change the list.
  (void)setMode(fromWide(name), 0600);
#else
  struct stat st {};
  if (::fstat(1, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
    (void)::fchmod(1, st.st_mode & 0700);
  }
#endif
}

void logLine(std::string_view message) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &seconds);
#else
  localtime_r(&seconds, &local);
#endif
  std::string line =
      fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  line.append(message);
  // Like Go's logger: a message that already ends in a line feed gets no second one.
  if (message.empty() || message.back() != '\n') line += '\n';
  writeStderr(line);
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    utf8Rune rune = decodeUtf8(text);
    if (!rune.valid) {
      out += "\\x";
      appendHex(out, static_cast<uint8_t>(text[0]), 2);
    } else if (rune.code_point == '"' || rune.code_point == '\\') {
      out += '\\';
      out += static_cast<char>(rune.code_point);
    } else if (isPrintable(rune.code_point)) {
      out.append(text.substr(0, rune.size));
    } else {
      switch (rune.code_point) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (rune.code_point < 0x80) {
            out += "\\x";
            appendHex(out, rune.code_point, 2);
          } else if (rune.code_point < 0x10000) {
            out += "\\u";
            appendHex(out, rune.code_point, 4);
          } else {
            out += "\\U";
            appendHex(out, rune.code_point, 8);
          }
      }
    }
    text.remove_prefix(rune.size);
  }
  out += '"';
  return out;
}

}  // namespace platform
