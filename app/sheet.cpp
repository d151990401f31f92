#include "app/sheet.h"

#include <utility>

#include "app/clean.h"
#include "app/decode.h"

namespace lexiweave {
namespace {

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

// Bytes of the line break at text[i]: a CR LF is one.
std::size_t LineBreak(std::string_view text, std::size_t i) {
  return text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
}

// The line that byte `at` of `text` stands on, counted as SplitRows counts.
std::uint64_t LineOf(std::string_view text, std::size_t at) {
  std::uint64_t line = 1;
  for (std::size_t i = 0; i < at; i += IsLineBreak(text[i]) ? LineBreak(text, i) : 1) {
    line += IsLineBreak(text[i]);
  }
  return line;
}

constexpr const char* kSaveAs =
    "Save it as CSV UTF-8 (in Excel: File > Save As > \"CSV UTF-8 (Comma delimited)\") and apply it "
    "again; nothing was applied";

}  // namespace

std::uint64_t SplitRows(std::string_view text, const OnSplitRow& onRow) {
  SplitRow row;
  const std::size_t n = text.size();
  std::uint64_t line = 1;
  std::size_t i = 0;
  while (i < n) {
    if (IsLineBreak(text[i])) {  // a line without a byte
      ++line;
      i += LineBreak(text, i);
      continue;
    }
    row.line = line;
    row.start = i;
    std::size_t cells = 0;
    while (true) {
      if (cells == row.cells.size()) row.cells.emplace_back();
      Cell& cell = row.cells[cells++];
      cell.begin = i;
      cell.value.clear();
      if (i < n && text[i] == '"') {
        const std::uint64_t opened = line;
        for (++i;; ++i) {
          if (i == n) return opened;
          const char c = text[i];
          if (c == '"') {
            if (i + 1 < n && text[i + 1] == '"') {
              cell.value += '"';
              ++i;
              continue;
            }
            ++i;
            break;
          }
          if (c == '\n' || (c == '\r' && LineBreak(text, i) == 1)) ++line;
          cell.value += c;
        }
      }
      // Unquoted, or what follows the closing quote.
      const std::size_t from = i;
      while (i < n && text[i] != ',' && !IsLineBreak(text[i])) ++i;
      cell.value.append(text, from, i - from);
      cell.end = i;
      if (i < n && text[i] == ',') {
        ++i;
        continue;
      }
      break;
    }
    row.end = i;
    row.cells.resize(cells);
    onRow(row);
    if (i < n) {
      ++line;
      i += LineBreak(text, i);
    }
  }
  return 0;
}

std::string CellText(std::string_view value) {
  if (value.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(value);
  std::string cell = "\"";
  for (const char c : value) {
    cell += c;
    if (c == '"') cell += '"';
  }
  cell += '"';
  return cell;
}

bool Sheet::Refuse(std::uint64_t line, std::string why) {
  problemLine_ = line;
  problem_ = std::move(why);
  rows_.clear();
  return false;
}

bool Sheet::Columns(const SplitRow& header) {
  std::size_t* const places[] = {&mark_, &en_, &tc_};
  const char* const names[] = {"mark", "en", "tc"};
  bool found[3] = {false, false, false};
  for (std::size_t c = 0; c < header.cells.size(); ++c) {
    for (int k = 0; k < 3; ++k) {
      if (header.cells[c].value != names[k]) continue;
      if (found[k]) {
        return Refuse(header.line, std::string("the first row names the column ") + names[k] +
                                       " twice, so which one is meant is unknown; nothing was applied");
      }
      found[k] = true;
      *places[k] = c;
    }
  }
  std::string missing;
  for (int k = 0; k < 3; ++k) {
    if (!found[k]) missing += missing.empty() ? names[k] : std::string(", ") + names[k];
  }
  if (missing.empty()) return true;
  return Refuse(header.line, "the first row must name the columns mark, en and tc (as the merged file's "
                             "mark,name,en,tc does), and it has no " + missing + "; nothing was applied");
}

bool Sheet::Read(std::string bytes) {
  rows_.clear();
  values_.clear();
  openQuote_ = problemLine_ = 0;
  problem_.clear();
  // Decoded as a table is: byte-order marks, UTF-16, and no NUL byte.
  TableText decoder;
  std::string text;
  const auto tap = [&text](const char* t, std::size_t n) { text.append(t, n); };
  const auto none = [](std::string_view) {};
  decoder.Start(false);
  if (!decoder.Clean(bytes.data(), bytes.size(), none, tap) || !decoder.Finish(none, tap)) {
    return Refuse(0, decoder.error());
  }
  bytes.clear();
  bytes.shrink_to_fit();
  if (decoder.form() == TextDecoder::Form::kBytes) {
    Utf8Check utf8;
    utf8.Check(text.data(), text.size());
    utf8.Finish();
    if (utf8.fault() != Utf8Check::kValid) {
      const auto at = static_cast<std::size_t>(utf8.fault());
      return Refuse(LineOf(text, at), "not UTF-8 at byte offset " + std::to_string(decoder.TableOffset(at)) +
                                          ": saved in a local code page? " + kSaveAs);
    }
  }
  // A value is never longer than the text it stands in, so the views into
  // `values_` stay where they are.
  values_.reserve(text.size());
  bool header = true;
  bool refused = false;
  const auto keep = [this](const SplitRow& r, std::size_t column) {
    if (column >= r.cells.size()) return std::string_view();
    const std::size_t at = values_.size();
    values_ += r.cells[column].value;
    return std::string_view(values_).substr(at);
  };
  openQuote_ = SplitRows(text, [&](const SplitRow& r) {
    if (refused) return;
    if (header) {
      header = false;
      refused = !Columns(r);
      return;
    }
    rows_.push_back({r.line, keep(r, mark_), keep(r, en_), keep(r, tc_)});
  });
  if (refused) return false;
  if (header) {
    return Refuse(openQuote_ != 0 ? openQuote_ : 1,
                  "no first row that names the columns mark, en and tc; nothing was applied");
  }
  return true;
}

}  // namespace lexiweave
