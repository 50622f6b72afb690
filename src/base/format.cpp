/*
 * Formats text from a pattern and typed arguments, following the conventions of Go's fmt. vformat
 * reads flags, width and verb, and hands each argument to one, which picks the conversion by verb
 * and stored type. Integers, text and quoted text then go through pad for the width. A mismatched
 * verb, a missing argument or a surplus one leaves a "%!" note in the output instead of failing
 * the call.
 */
#include "base/format.h"

#include <cstdio>

#include "base/ascii.h"
#include "base/paths.h"
#include "base/utf.h"

namespace zp {

FmtArg::FmtArg(const std::filesystem::path& p) : v_(pathString(p)) {}

namespace {

constexpr char kHexLower[] = "0123456789abcdef";

// Graphic runes and the ASCII space, as Go's unicode.IsPrint sees them, for
// every rune class that text passed to the log can plausibly hold: control
// characters, separators other than the space, format characters, private use
// and non-characters are not printable.
bool isPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD) return false;
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x8E2) return false;
  if (r == 0x1680 || r == 0x180E) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;  // surrogates and private use
  if (r >= 0xFFF0 && r <= 0xFFFB) return false;
  // The mask ignores the lowest bit and the plane number: 0x1FFFE and 0x1FFFF both give 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // non-characters at the end of each plane
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r == 0x110BD || r == 0x110CD || (r >= 0x1BCA0 && r <= 0x1BCA3) || (r >= 0x1D173 && r <= 0x1D17A)) return false;
  // The variation selectors U+E0100 to U+E01EF are the printable exception in this range.
  if (r >= 0xE0000 && r <= 0xE0FFF && !(r >= 0xE0100 && r <= 0xE01EF)) return false;
  if (r >= 0xF0000) return false;
  return true;
}

// Writes exactly the given number of digits, highest first: 0xA with 2 digits gives "0a". Higher
// bits are dropped, so the caller picks a count that fits.
void appendHex(std::string& out, uint64_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out += kHexLower[(v >> (4 * i)) & 0xF];
}

struct Flags {
  bool zero = false;
  bool minus = false;
  bool plus = false;
  int width = 0;
};

// Width is a minimum counted in bytes; longer text is never cut. Left alignment wins over zero
// fill, and zeros are used for numbers only.
std::string pad(std::string s, const Flags& sp, bool numeric) {
  if (static_cast<int>(s.size()) >= sp.width) return s;
  const size_t fill = sp.width - s.size();
  if (sp.minus) return s + std::string(fill, ' ');
  if (sp.zero && numeric) {
    // Zeros go after the sign: "-42" at width 6 becomes "-00042".
    const size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    return s.insert(sign, fill, '0');
  }
  return std::string(fill, ' ') + s;
}

std::string integer(const FmtArg::Value& v, char verb, const Flags& sp) {
  bool neg = false;
  uint64_t mag;
  if (auto* i = std::get_if<int64_t>(&v)) {
    neg = *i < 0;
    // Negating in unsigned arithmetic keeps the smallest int64_t defined; its magnitude,
    // 9223372036854775808, does not fit the signed type.
    mag = neg ? 0 - static_cast<uint64_t>(*i) : static_cast<uint64_t>(*i);
  } else {
    mag = std::get<uint64_t>(v);
  }
  std::string digits;
  const unsigned base = (verb == 'x' || verb == 'X') ? 16 : 10;
  const char* set = verb == 'X' ? "0123456789ABCDEF" : kHexLower;
  // Digits come out lowest first and are put in front: 47 in base 16 gives "f", then "2f". The
  // body runs at least once, so zero prints as "0".
  do {
    digits.insert(digits.begin(), set[mag % base]);
    mag /= base;
  } while (mag != 0);
  if (neg) digits.insert(0, "-");
  else if (sp.plus) digits.insert(0, "+");
  return pad(std::move(digits), sp, true);
}

// The numbers are positions in FmtArg::Value, where 0 and 6 are the two text types. Reordering its
// alternatives means changing this, isText and isInt together.
const char* typeName(const FmtArg::Value& v) {
  switch (v.index()) {
    case 0:
    case 6: return "string";
    case 1: return "int64";
    case 2: return "uint64";
    case 3: return "float64";
    case 4: return "bool";
    default: return "<nil>";
  }
}

std::string plain(const FmtArg::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string_view> || std::is_same_v<T, std::string>) return std::string(x);
        else if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
        else if constexpr (std::is_same_v<T, FmtArg::Nil>) return "<nil>";
        else if constexpr (std::is_same_v<T, double>) {
          // "%g" keeps six significant digits, so 1234567.0 prints as "1.23457e+06".
          char buf[32];
          std::snprintf(buf, sizeof buf, "%g", x);
          return buf;
        } else return std::to_string(x);
      },
      v);
}

// Call only after isText, since std::get throws for other types. The view points into v and must
// not outlive it.
std::string_view text(const FmtArg::Value& v) {
  if (auto* s = std::get_if<std::string_view>(&v)) return *s;
  return std::get<std::string>(v);
}

bool isText(const FmtArg::Value& v) { return v.index() == 0 || v.index() == 6; }
bool isInt(const FmtArg::Value& v) { return v.index() == 1 || v.index() == 2; }

// Names the verb, type and value: "%d" given the text abc yields "%!d(string=abc)". Width and
// flags are not applied.
std::string bad(char verb, const FmtArg::Value& v) {
  std::string out = "%!";
  out += verb;
  out += '(';
  if (std::holds_alternative<FmtArg::Nil>(v)) return out + "<nil>)";
  return out + typeName(v) + "=" + plain(v) + ")";
}

// A verb that does not suit the type breaks out of the switch and ends in bad; "v" takes every
// type.
std::string one(char verb, const Flags& sp, const FmtArg::Value& v) {
  switch (verb) {
    case 'v':
      if (isInt(v)) return integer(v, 'd', sp);
      return pad(plain(v), sp, false);
    case 's':
      if (isText(v)) return pad(std::string(text(v)), sp, false);
      break;
    case 'q':
      if (isText(v)) return pad(quote(text(v)), sp, false);
      break;
    case 'd':
    case 'x':
    case 'X':
      if (isInt(v)) return integer(v, verb, sp);
      if (verb != 'd' && isText(v)) {
        std::string hex;
        // Text in hex is two digits per byte: "Az" becomes "417a".
        for (unsigned char c : text(v)) appendHex(hex, c, 2);
        if (verb == 'X')
          for (char& c : hex) c = ascii::upper(c);
        return pad(std::move(hex), sp, false);
      }
      break;
    default: break;
  }
  return bad(verb, v);
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const utf::Rune r = utf::decode(s, i);
    // Width 1 marks a byte that is not valid UTF-8, which is kept as its hex value. A real U+FFFD
    // is three bytes long and goes on as a printable character.
    if (r.cp == utf::kReplacement && r.width == 1) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    i += r.width;
    const char32_t c = r.cp;
    // Both characters are printable, so they must be escaped before the isPrint branch copies them
    // as they are.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (isPrint(c)) {
      utf::appendUtf8(out, c);
    } else {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            appendHex(out, c, 2);
          } else if (c < 0x10000) {
            out += "\\u";
            appendHex(out, c, 4);
          } else {
            out += "\\U";
            appendHex(out, c, 8);
          }
      }
    }
  }
  out += '"';
  return out;
}

std::string vformat(std::string_view fmt, std::initializer_list<FmtArg> args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  auto next = args.begin();
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') {
      out += fmt[i];
      continue;
    }
    Flags sp;
    size_t j = i + 1;
    // Flags may come in any order but must precede the width. In "%08x" the 0 is taken here as a
    // flag and the 8 becomes the width.
    for (; j < fmt.size(); ++j) {
      if (fmt[j] == '0') sp.zero = true;
      else if (fmt[j] == '-') sp.minus = true;
      else if (fmt[j] == '+') sp.plus = true;
      else break;
    }
    while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') sp.width = sp.width * 10 + (fmt[j++] - '0');
    // The pattern ended before a verb; arguments not yet used are still listed after the loop.
    if (j >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = fmt[j];
    // Moves to the verb now, so that each continue below resumes just after it.
    i = j;
    if (verb == '%') {
      out += '%';
      continue;
    }
    // "%d" with no argument left becomes "%!d(MISSING)", and the rest of the pattern is still
    // formatted.
    if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    out += one(verb, sp, (next++)->value());
  }
  // Surplus arguments are listed with their types: "%d" given 1 and the text x yields "1%!(EXTRA
  // string=x)".
  if (next != args.end()) {
    out += "%!(EXTRA ";
    for (bool first = true; next != args.end(); ++next, first = false) {
      if (!first) out += ", ";
      out += typeName(next->value());
      out += '=';
      out += plain(next->value());
    }
    out += ')';
  }
  return out;
}

}  // namespace zp
