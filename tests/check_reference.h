// What `--check` must say of a walk, worked out the plain way: each table
// decoded whole, cleaned whole by find and erase with a map from every
// cleaned byte back to the table's text, and read as CSV one byte at a time
// into strings. Written for the tests, without the program's code, so that
// the two can disagree.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <cstdio>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lexiweave::reference {

inline const std::string kHeaderText = "mark,name,en,tc";

inline std::string At(const char* what, std::size_t at) {
  return std::string(what) + " at offset " + std::to_string(at) + " (save it as CSV UTF-8)";
}

/// A table's text as the merge takes it, or why it leaves the table out.
struct Decoded {
  std::string text;
  std::size_t mark = 0;  ///< bytes of a UTF-8 byte-order mark in front of it
  bool converted = false;
  std::optional<std::string> error;
};

inline void PutUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 + cp / 64);
    out += static_cast<char>(0x80 + cp % 64);
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 + cp / 4096);
    out += static_cast<char>(0x80 + cp / 64 % 64);
    out += static_cast<char>(0x80 + cp % 64);
  } else {
    out += static_cast<char>(0xF0 + cp / 262144);
    out += static_cast<char>(0x80 + cp / 4096 % 64);
    out += static_cast<char>(0x80 + cp / 64 % 64);
    out += static_cast<char>(0x80 + cp % 64);
  }
}

inline Decoded Decode(const std::string& raw) {
  Decoded d;
  const bool le = raw.rfind("\xFF\xFE", 0) == 0;
  if (le || raw.rfind("\xFE\xFF", 0) == 0) {
    d.converted = true;
    const auto unit = [&](std::size_t i) -> unsigned {
      const unsigned a = static_cast<unsigned char>(raw[i]);
      const unsigned b = static_cast<unsigned char>(raw[i + 1]);
      return le ? a | (b << 8) : (a << 8) | b;
    };
    for (std::size_t i = 2; i < raw.size(); i += 2) {
      if (i + 1 == raw.size()) {
        d.error = At("not valid UTF-16: odd number of bytes, the last", i);
        return d;
      }
      unsigned cp = unit(i);
      if (cp == 0) {
        d.error = At("not text: NUL character", i);
        return d;
      }
      if (cp >= 0xDC00 && cp <= 0xDFFF) {
        d.error = At("not valid UTF-16: lone surrogate", i);
        return d;
      }
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        const unsigned trail = i + 3 < raw.size() ? unit(i + 2) : 0;
        if (trail < 0xDC00 || trail > 0xDFFF) {
          d.error = At("not valid UTF-16: lone surrogate", i);
          return d;
        }
        cp = 0x10000 + ((cp - 0xD800) << 10) + (trail - 0xDC00);
        i += 2;
      }
      PutUtf8(d.text, cp);
    }
    return d;
  }
  const std::size_t nul = raw.find('\0');
  if (nul != std::string::npos) {
    d.error = At("not text: NUL byte", nul);
    return d;
  }
  d.mark = raw.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
  d.text = raw.substr(d.mark);
  return d;
}

/// The cleaned text, and where each of its bytes stood in the text.
struct Cleaned {
  std::string text;
  std::vector<std::size_t> from;
};

inline Cleaned Clean(const std::string& text) {
  // Byte by byte whether it stays; each pass erases in what the pass before
  // left, leftmost first, searching on behind what it erased.
  std::vector<bool> gone(text.size(), false);
  for (const std::string& what : {kHeaderText, std::string(",,,")}) {
    std::vector<std::size_t> left;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (!gone[i]) left.push_back(i);
    }
    std::string seen;
    for (const std::size_t i : left) seen += text[i];
    for (std::size_t at = 0; (at = seen.find(what, at)) != std::string::npos; at += what.size()) {
      for (std::size_t k = 0; k < what.size(); ++k) gone[left[at + k]] = true;
    }
  }
  Cleaned c;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (gone[i]) continue;
    c.text += text[i];
    c.from.push_back(i);
  }
  return c;
}

/// Where the first sequence that is not UTF-8 begins, or npos.
inline std::size_t FirstNotUtf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned b = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    unsigned cp = 0, min = 0;
    if (b < 0x80) {
      ++i;
      continue;
    }
    if (b >= 0xC0 && b < 0xE0) {
      n = 2, cp = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b < 0xF0) {
      n = 3, cp = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b < 0xF8) {
      n = 4, cp = b & 0x07, min = 0x10000;
    } else {
      return i;
    }
    for (std::size_t k = 1; k < n; ++k) {
      if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return i;
      cp = cp * 64 + (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += n;
  }
  return std::string::npos;
}

/// Control characters spelt out, other characters as they are.
inline std::string Escape(const std::string& s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned b = static_cast<unsigned char>(s[i]);
    char hex[8];
    if (b == '\n') {
      out += "\\n", ++i;
    } else if (b == '\r') {
      out += "\\r", ++i;
    } else if (b == '\t') {
      out += "\\t", ++i;
    } else if (b < 0x20 || b == 0x7F) {
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      out += hex, ++i;
    } else if (b < 0x80) {
      out += static_cast<char>(b), ++i;
    } else {
      // The sequence at i, if it is one: valid when FirstNotUtf8 passes it.
      std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
      const std::string seq = s.substr(i, n);
      const bool valid = seq.size() == n && FirstNotUtf8(seq) == std::string::npos;
      const bool c1 = valid && b == 0xC2 && static_cast<unsigned char>(seq[1]) < 0xA0;
      // Line and paragraph separators, and the bidirectional controls.
      static const std::string kTurning[] = {"\u061C", "\u200E", "\u200F", "\u2028", "\u2029",
                                             "\u202A", "\u202B", "\u202C", "\u202D", "\u202E",
                                             "\u2066", "\u2067", "\u2068", "\u2069"};
      const bool turning = valid && std::find(std::begin(kTurning), std::end(kTurning), seq) != std::end(kTurning);
      if (!valid) n = 1;
      if (!valid || c1 || turning) {
        for (std::size_t k = 0; k < n; ++k) {
          std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(s[i + k]));
          out += hex;
        }
      } else {
        out += seq;
      }
      i += n;
    }
  }
  return out;
}

inline std::string Shown(const std::string& text) {
  std::size_t n = text.size();
  if (n > 120) {
    n = 120;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  return "`" + Escape(text.substr(0, n)) + (n < text.size() ? "`…" : "`");
}

/// A row of the cleaned text.
struct Row {
  std::uint64_t line = 0;  ///< the table line it begins on
  std::vector<std::string> cells;
  std::size_t end = 0;     ///< where its line break begins in the cleaned text
  std::string before;      ///< as the table has it
  std::string after;       ///< as the merged file will
};

/// The rows of a table's text, read from its cleaned text, and where a
/// quote opened that never closed (0 when none).
struct Reading {
  Cleaned cleaned;
  std::vector<std::uint64_t> lineOf;  ///< the table line of each byte of the text, and of its end
  std::vector<Row> rows;
  std::uint64_t openQuote = 0;
};

inline Reading Read(const std::string& D) {
  Reading out;
  out.cleaned = Clean(D);
  const std::string& C = out.cleaned.text;
  const std::vector<std::size_t>& from = out.cleaned.from;
  // The table's lines: LF, CR LF and a CR alone each end one.
  out.lineOf.resize(D.size() + 1);
  std::uint64_t line = 1;
  for (std::size_t i = 0; i < D.size(); ++i) {
    out.lineOf[i] = line;
    if (D[i] == '\n' || (D[i] == '\r' && (i + 1 == D.size() || D[i + 1] != '\n'))) ++line;
  }
  out.lineOf[D.size()] = line;
  const auto dpos = [&](std::size_t p) { return p < C.size() ? from[p] : D.size(); };
  std::size_t s = 0;
  while (s < C.size()) {
    if (C[s] == '\n' || C[s] == '\r') {  // a line without a byte
      s += C[s] == '\r' && s + 1 < C.size() && C[s + 1] == '\n' ? 2 : 1;
      continue;
    }
    Row row;
    std::size_t i = s;
    while (true) {
      std::string cell;
      if (i < C.size() && C[i] == '"') {
        const std::size_t quote = i++;
        while (true) {
          if (i == C.size()) {
            out.openQuote = out.lineOf[dpos(quote)];
            return out;
          }
          if (C[i] == '"' && i + 1 < C.size() && C[i + 1] == '"') {
            cell += '"';
            i += 2;
          } else if (C[i] == '"') {
            ++i;
            break;
          } else {
            cell += C[i++];
          }
        }
      }
      while (i < C.size() && C[i] != ',' && C[i] != '\n' && C[i] != '\r') cell += C[i++];
      row.cells.push_back(cell);
      if (i < C.size() && C[i] == ',') {
        ++i;
        continue;
      }
      break;
    }
    row.line = out.lineOf[dpos(s)];
    row.end = i;
    const std::size_t dStart = s == 0 ? 0 : from[s - 1] + 1;
    row.before = D.substr(dStart, dpos(i) - dStart);
    row.after = C.substr(s, i - s);
    out.rows.push_back(row);
    if (i == C.size()) break;
    s = i + (C[i] == '\r' && i + 1 < C.size() && C[i + 1] == '\n' ? 2 : 1);
  }
  return out;
}

/// One table of the walk: how the merge names it in its two kinds of line.
struct Table {
  std::string shown;  ///< NowDir + folder + "/" + name
  std::string full;   ///< NowDir + "./" + folder + "/" + name
  std::string raw;
};

/// The check's lines for the tables of a walk, in walk order, summary last.
inline std::vector<std::string> Check(const std::vector<Table>& tables) {
  std::vector<std::string> lines;
  std::map<std::string, std::pair<std::string, std::uint64_t>> marks;
  std::size_t taken = 0, rows = 0, empty = 0;
  for (const Table& t : tables) {
    if (t.raw.size() <= 8) continue;
    const Decoded d = Decode(t.raw);
    if (d.error) {
      lines.push_back("读文件异常: read " + Escape(t.full) + ": " + *d.error + "\n");
      continue;
    }
    ++taken;
    const std::string path = Escape(t.shown);
    const auto say = [&](std::uint64_t line, const std::string& what) {
      lines.push_back(path + ":" + std::to_string(line) + ": " + what + "\n");
    };
    const std::string& D = d.text;
    const Reading r = Read(D);
    if (!(D.rfind(kHeaderText, 0) == 0 &&
          (D.size() == kHeaderText.size() || D[kHeaderText.size()] == '\n' ||
           D[kHeaderText.size()] == '\r'))) {
      say(1, "does not begin with the header line mark,name,en,tc: its first row joins what "
             "comes before it in the merged file");
    }
    // What is said where the reading meets it: a row at its line break,
    // text that is not UTF-8 at its first byte.
    const std::size_t bad = d.converted ? std::string::npos : FirstNotUtf8(r.cleaned.text);
    bool badSaid = bad == std::string::npos;
    const auto sayBad = [&] {
      badSaid = true;
      const std::size_t at = r.cleaned.from[bad];
      say(r.lineOf[at], "not UTF-8 at byte offset " + std::to_string(d.mark + at) +
                            ": saved in a local code page? Save it as CSV UTF-8");
    };
    for (const Row& row : r.rows) {
      if (!badSaid && bad < row.end) sayBad();
      const std::size_t n = row.cells.size();
      const std::string count = std::to_string(n) + (n == 1 ? " cell" : " cells");
      if (row.before != row.after) {
        say(row.line, "the merge changes this row from " + Shown(row.before) + " to " + Shown(row.after) +
                          (n != 4 ? " (" + count + ", not 4)" : ""));
      } else if (n != 4) {
        say(row.line, count + ", not 4");
      }
      ++rows;
      if (n < 4 || row.cells[2].empty() || row.cells[3].empty()) ++empty;
      const std::string& mark = row.cells[0];
      if (mark.empty()) {
        say(row.line, "empty mark");
        continue;
      }
      const auto [it, fresh] = marks.insert({mark, {path, row.line}});
      if (!fresh) {
        say(row.line, "mark " + Shown(mark) + " is defined again; first at " + it->second.first + ":" +
                          std::to_string(it->second.second));
      }
    }
    if (!badSaid) sayBad();
    if (r.openQuote != 0) {
      say(r.openQuote, "a quote opens here and never closes: the rest of the table is one cell");
    }
  }
  const std::size_t problems = lines.size();
  lines.push_back("检查结果: " + std::to_string(taken) + " 个表, " + std::to_string(rows) + " 行, 问题 " +
                  std::to_string(problems) + " 处, en 或 tc 为空 " + std::to_string(empty) + " 行\n");
  return lines;
}

}  // namespace lexiweave::reference
