/*
 * Writes strings as JSON literals and makes incoming JSON text fit for the parser. read() in the
 * header passes its text through wellFormed, measures the repaired text with nestingDepth, and
 * parses it only if the depth is acceptable. Both scans track whether they are inside a string,
 * since quotes, brackets and backslashes mean different things there. On the writing side,
 * append() sends object keys and string values through appendQuoted.
 */
#include "base/json.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/utf.h"

namespace zp::json {

void appendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const utf::Rune r = utf::decode(s, i);
    // A real U+FFFD takes three bytes in UTF-8, so width 1 marks an invalid byte; the real
    // character is copied as it stands below.
    if (r.cp == utf::kReplacement && r.width == 1) {
      out += "\\ufffd";
    } else if (r.cp == 0x2028 || r.cp == 0x2029) {
      out += r.cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, r.width));
    }
    i += r.width;
  }
  out += '"';
}

namespace {

// The value of four hex digits at s[i], or -1.
int hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    const int d = ascii::hexValue(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

std::string wellFormed(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inString = false;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      inString = !inString;
    } else if (inString && c == '\\' && i + 1 < s.size()) {
      if (s[i + 1] == 'u') {
        const int v = hex4(s, i + 2);
        if (v >= 0xD800 && v <= 0xDBFF) {
          // Offsets count from the first backslash: digits at i + 2, the second escape at i + 6,
          // its digits at i + 8, so a whole pair spans 12 characters.
          const bool pair = i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u';
          const int w = pair ? hex4(s, i + 8) : -1;
          if (w >= 0xDC00 && w <= 0xDFFF) {
            out.append(s.substr(i, 12));
            i += 12;
          } else {
            out += "\\ufffd";
            i += 6;
          }
          continue;
        }
        if (v >= 0xDC00 && v <= 0xDFFF) {
          out += "\\ufffd";
          i += 6;
          continue;
        }
      }
      out.append(s.substr(i, 2));  // the escaped character cannot end the string
      i += 2;
      continue;
    } else if (inString && c >= 0x80) {
      const utf::Rune r = utf::decode(s, i);
      if (r.cp == utf::kReplacement && r.width == 1) out += "\xEF\xBF\xBD";
      else out.append(s.substr(i, r.width));
      i += r.width;
      continue;
    }
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

size_t nestingDepth(std::string_view s) {
  size_t depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Stray closers are ignored at depth 0, where the unsigned count would wrap; [{}] gives 2.
      --depth;
    }
  }
  return deepest;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuoted(out, s);
  return out;
}

}  // namespace zp::json
