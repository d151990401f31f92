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
#include <tuple>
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
  std::size_t start = 0;   ///< where it begins in the table's text, which holds `before` there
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
    row.start = dStart;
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
/// The merged text is the header text and every table's cleaned text one
/// behind the other; it is read as one text, a byte at a time, and every
/// finding is placed at the table and line where its cause stands.
inline std::vector<std::string> Check(const std::vector<Table>& tables) {
  // A table the merge takes: its texts, and where it lies in the merged text.
  struct Taken {
    std::size_t step = 0;  // in the walk
    std::string path;
    Decoded d;
    Cleaned c;
    std::vector<std::uint64_t> lineOf;  // of each byte of d.text, and of its end
    bool headerLine = false;
    std::size_t at = 0;  // of c.text in the merged text
  };
  // A finding, ordered by the walk step it is met in, its place in the
  // merged text, then what it is.
  struct Event {
    std::size_t step, pos;
    int what;
    std::size_t order;
    std::string line;
  };
  std::vector<Event> events;
  const auto event = [&events](std::size_t step, std::size_t pos, int what, std::string line) {
    events.push_back({step, pos, what, events.size(), std::move(line)});
  };

  std::vector<Taken> taken;
  std::string merged = kHeaderText;
  for (std::size_t w = 0; w < tables.size(); ++w) {
    const Table& t = tables[w];
    if (t.raw.size() <= 8) {
      const std::size_t n = t.raw.size();
      event(w, 0, 0, Escape(t.shown) + ":1: " +
                         (n == 0 ? std::string("empty") : std::to_string(n) + (n == 1 ? " byte" : " bytes")) +
                         ": the merge leaves out a table of 8 bytes or fewer\n");
      continue;
    }
    Taken k;
    k.step = w;
    k.path = Escape(t.shown);
    k.d = Decode(t.raw);
    if (k.d.error) {
      event(w, 0, 0, "读文件异常: read " + Escape(t.full) + ": " + *k.d.error + "\n");
      continue;
    }
    const std::string& D = k.d.text;
    k.c = Clean(D);
    k.lineOf.resize(D.size() + 1);
    std::uint64_t line = 1;
    for (std::size_t i = 0; i < D.size(); ++i) {
      k.lineOf[i] = line;
      if (D[i] == '\n' || (D[i] == '\r' && (i + 1 == D.size() || D[i + 1] != '\n'))) ++line;
    }
    k.lineOf[D.size()] = line;
    k.headerLine = D.rfind(kHeaderText, 0) == 0 &&
                   (D.size() == kHeaderText.size() || D[kHeaderText.size()] == '\n' ||
                    D[kHeaderText.size()] == '\r');
    k.at = merged.size();
    merged += k.c.text;
    taken.push_back(std::move(k));
  }
  // Which table each byte of the merged text is from (none for the header).
  std::vector<std::size_t> tableOf(merged.size(), SIZE_MAX);
  for (std::size_t k = 0; k < taken.size(); ++k) {
    std::fill(tableOf.begin() + taken[k].at, tableOf.begin() + taken[k].at + taken[k].c.text.size(), k);
  }
  const auto endOf = [&](std::size_t k) { return taken[k].at + taken[k].c.text.size(); };

  // The table's first row joins what comes before it in the merged text
  // when that is a row not ended, outside quotes. So the reading goes first,
  // a byte at a time, saying where each row begins and ends, which quoted
  // cells are open where their table ends, and how the reading stands
  // between tables.
  struct RowAt {
    std::size_t start, end;  // its bytes in the merged text; end: its line break, or the end
  };
  std::vector<RowAt> rows;
  std::vector<int> stateAtStart(taken.size());  // 0 between rows, 1 in a row, 2 in a quote
  // The quoted cells open at the end of the table they open in: where each opens.
  std::vector<std::size_t> openAtEnd;
  {
    enum { kCellStart, kPlain, kQuoted, kQuoteSeen } st = kCellStart;
    std::size_t rowStart = 0, quote = 0, next = 0;
    bool inRow = false;
    for (std::size_t i = 0; i <= merged.size(); ++i) {
      if (st == kQuoted && tableOf[quote] != SIZE_MAX && endOf(tableOf[quote]) == i &&
          (openAtEnd.empty() || openAtEnd.back() != quote)) {
        openAtEnd.push_back(quote);
      }
      for (; next < taken.size() && taken[next].at == i; ++next) {
        stateAtStart[next] = st == kQuoted ? 2 : inRow ? 1 : 0;
      }
      if (i == merged.size()) break;
      const char c = merged[i];
      if (st == kQuoted) {
        if (c == '"') st = kQuoteSeen;
        continue;
      }
      if (st == kQuoteSeen && c == '"') {
        st = kQuoted;
        continue;
      }
      if (st == kCellStart && c == '"') {
        st = kQuoted;
        quote = i;
        if (!inRow) rowStart = i;
        inRow = true;
        continue;
      }
      if (c == '\n' || c == '\r') {
        if (inRow) rows.push_back({rowStart, i});
        inRow = false;
        st = kCellStart;
        continue;
      }
      if (!inRow) rowStart = i;
      inRow = true;
      st = c == ',' ? kCellStart : kPlain;
    }
    if (st != kQuoted && inRow) rows.push_back({rowStart, merged.size()});
  }

  for (std::size_t k = 0; k < taken.size(); ++k) {
    const Taken& t = taken[k];
    if (!t.headerLine) {
      const char first = t.c.text.empty() ? '\n' : t.c.text[0];
      const bool joins = stateAtStart[k] == 1 && first != '\n' && first != '\r';
      event(t.step, t.at, 0,
            t.path + ":1: does not begin with the header line mark,name,en,tc" +
                (joins ? ": its first row joins what comes before it in the merged file" : "") + "\n");
    }
    if (!t.d.converted) {
      const std::size_t bad = FirstNotUtf8(t.c.text);
      if (bad != std::string::npos) {
        const std::size_t at = t.c.from[bad];
        event(t.step, t.at + bad, 1,
              t.path + ":" + std::to_string(t.lineOf[at]) + ": not UTF-8 at byte offset " +
                  std::to_string(t.d.mark + at) + ": saved in a local code page? Save it as CSV UTF-8\n");
      }
    }
  }
  for (const std::size_t open : openAtEnd) {
    const std::size_t k = tableOf[open];
    const Taken& t = taken[k];
    event(t.step, endOf(k), 2,
          t.path + ":" + std::to_string(t.lineOf[t.c.from[open - t.at]]) +
              ": a quote opens here and never closes: the rest of the table is one cell\n");
  }

  // Each row: its cells, as the merged text has them and as its tables had
  // them, at the table and line where it begins.
  std::map<std::string, std::pair<std::string, std::uint64_t>> marks;
  std::size_t rowCount = 0, empty = 0;
  for (const RowAt& r : rows) {
    if (r.start < kHeaderText.size()) continue;  // the merged text's header row
    const std::size_t k0 = tableOf[r.start];
    const Taken& t0 = taken[k0];
    std::vector<std::string> cells(1);
    for (std::size_t i = r.start; i < r.end;) {
      std::string& cell = cells.back();
      if (merged[i] == '"') {
        for (++i; i < r.end; ++i) {
          if (merged[i] == '"' && i + 1 < r.end && merged[i + 1] == '"') {
            cell += '"';
            ++i;
          } else if (merged[i] == '"') {
            ++i;
            break;
          } else {
            cell += merged[i];
          }
        }
      }
      for (; i < r.end && merged[i] != ','; ++i) cell += merged[i];
      if (i < r.end) {
        cells.emplace_back();
        ++i;
      }
    }
    // As its tables had it: from behind the byte before it in its table
    // (what was removed in front of it is its), through each table it goes
    // through (without a header line the merge takes out) to its line break.
    const std::size_t k1 = r.end == merged.size() ? taken.size() - 1 : tableOf[r.end];
    std::string before;
    for (std::size_t k = k0; k <= k1; ++k) {
      const Taken& t = taken[k];
      const std::size_t skip = t.headerLine ? kHeaderText.size() : 0;
      std::size_t from = skip;
      if (k == k0 && r.start > t.at) from = t.c.from[r.start - t.at - 1] + 1;
      std::size_t to = t.d.text.size();
      if (k == k1 && r.end < endOf(k)) to = t.c.from[r.end - t.at];
      before += t.d.text.substr(from, to - from);
    }
    const std::string after = merged.substr(r.start, r.end - r.start);
    const std::uint64_t line = t0.lineOf[t0.c.from[r.start - t0.at]];
    const std::size_t step = r.end == merged.size() ? tables.size() : taken[k1].step;
    const auto say = [&](const std::string& what) {
      event(step, r.end, r.end == merged.size() ? 3 : 1, t0.path + ":" + std::to_string(line) + ": " + what + "\n");
    };
    const std::size_t n = cells.size();
    const std::string count = std::to_string(n) + (n == 1 ? " cell" : " cells");
    if (before != after) {
      say("the merge changes this row from " + Shown(before) + " to " + Shown(after) +
          (n != 4 ? " (" + count + ", not 4)" : ""));
    } else if (n != 4) {
      say(count + ", not 4");
    }
    ++rowCount;
    if (n < 4 || cells[2].empty() || cells[3].empty()) ++empty;
    const std::string& mark = cells[0];
    if (mark.empty()) {
      say("empty mark");
      continue;
    }
    const auto [it, fresh] = marks.insert({mark, {t0.path, line}});
    if (!fresh) {
      say("mark " + Shown(mark) + " is defined again; first at " + it->second.first + ":" +
          std::to_string(it->second.second));
    }
  }

  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    return std::tie(a.step, a.pos, a.what, a.order) < std::tie(b.step, b.pos, b.what, b.order);
  });
  std::vector<std::string> lines;
  for (Event& e : events) lines.push_back(std::move(e.line));
  const std::size_t problems = lines.size();
  lines.push_back("检查结果: " + std::to_string(taken.size()) + " 个表, " + std::to_string(rowCount) + " 行, 问题 " +
                  std::to_string(problems) + " 处, en 或 tc 为空 " + std::to_string(empty) + " 行\n");
  return lines;
}

}  // namespace lexiweave::reference
