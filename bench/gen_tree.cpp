// Writes a tree of table folders for scripts/bench to time lexiweave on.
// The same options and seed give the same bytes, so runs before and after a
// change see the same input.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bench/table_text.h"

namespace fs = std::filesystem;
using lexiweave::bench::Rng;

namespace {

struct Options {
  std::uint64_t folders = 200;
  std::uint64_t tables = 100;
  std::uint64_t bytes = 115'000'000;
  std::uint64_t scale = 1;
  std::uint64_t seed = 1;
  // Tables of a size between these, in MiB, instead of the usual mix.
  std::uint64_t tableMibLo = 0, tableMibHi = 0;
  bool plan = false;
  bool oneTable = false;
  bool openQuote = false;
  // Every folder once more, behind all of them, its marks as they are or
  // made its own.
  enum class Twice { kNo, kSameMarks, kOtherMarks } twice = Twice::kNo;
  std::string dir;
};

struct Totals {
  std::uint64_t folders = 0, tables = 0, shortFiles = 0, meta = 0, other = 0;
  std::uint64_t readBytes = 0;  // what lexiweave reads: tables and short files
};

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "%s\nusage: lexiweave_bench_tree [--folders N] [--tables M] [--bytes B]"
               " [--table-mib LO:HI] [--scale K] [--seed S] [--one-table [--open-quote]]"
               " [--twice | --twice-unique] [--plan] DIR\n"
               "  N folders of M tables, about B bytes of tables in all; --scale K makes K\n"
               "  times the folders and the bytes. --table-mib makes every table between\n"
               "  LO and HI MiB instead, whatever B. --one-table makes one folder holding one\n"
               "  table of all the bytes instead; --open-quote opens a quote in its second\n"
               "  line's first cell that nothing closes. --twice copies every folder once\n"
               "  more (~ and its name, behind the others): every mark is defined twice;\n"
               "  --twice-unique does so with a mark of its own in each copied row. --plan\n"
               "  prints the file count and bytes it would write, and writes nothing.\n",
               why);
  std::exit(2);
}

std::uint64_t Number(const char* text) {
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0') Usage("not a number");
  return n;
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--plan") {
      o.plan = true;
    } else if (a == "--one-table") {
      o.oneTable = true;
    } else if (a == "--open-quote") {
      o.openQuote = true;
    } else if (a == "--twice") {
      o.twice = Options::Twice::kSameMarks;
    } else if (a == "--twice-unique") {
      o.twice = Options::Twice::kOtherMarks;
    } else if (a == "--folders" && hasValue) {
      o.folders = Number(argv[++i]);
    } else if (a == "--tables" && hasValue) {
      o.tables = Number(argv[++i]);
    } else if (a == "--bytes" && hasValue) {
      o.bytes = Number(argv[++i]);
    } else if (a == "--scale" && hasValue) {
      o.scale = Number(argv[++i]);
    } else if (a == "--seed" && hasValue) {
      o.seed = Number(argv[++i]);
    } else if (a == "--table-mib" && hasValue) {
      const std::string range = argv[++i];
      const std::size_t colon = range.find(':');
      if (colon == std::string::npos) Usage("--table-mib takes LO:HI");
      o.tableMibLo = Number(range.substr(0, colon).c_str());
      o.tableMibHi = Number(range.substr(colon + 1).c_str());
      if (o.tableMibLo == 0 || o.tableMibHi < o.tableMibLo) Usage("--table-mib takes 0 < LO <= HI");
    } else if (!a.empty() && a[0] != '-' && o.dir.empty()) {
      o.dir = a;
    } else {
      Usage("bad argument");
    }
  }
  if (o.folders == 0 || o.tables == 0 || o.scale == 0) Usage("counts must be positive");
  if (o.openQuote && !o.oneTable) Usage("--open-quote goes with --one-table");
  if (o.twice != Options::Twice::kNo && o.oneTable) Usage("--twice goes with a tree of folders");
  if (o.dir.empty() && !o.plan) Usage("no folder given");
  return o;
}

[[noreturn]] void CannotWrite(const fs::path& path) {
  std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), std::strerror(errno));
  std::exit(1);
}

void Write(const fs::path& path, std::string_view data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(data.data(), 1, data.size(), f) != data.size() ||
      std::fclose(f) != 0) {
    CannotWrite(path);
  }
}

std::string Padded(std::uint64_t n, int width) {
  std::string s = std::to_string(n);
  if (static_cast<int>(s.size()) < width) s.insert(0, width - s.size(), '0');
  return s;
}

// A table far larger than memory should need: the generator writes it a
// piece at a time, so that making it costs no more memory than lexiweave may
// use on it. Same rows as the small tables, and now and then a header pasted
// in with the next part, as when tables are joined by hand.
// With `openQuote`, its second line opens a quote in its mark cell, and no
// row behind it holds a quote: the rest of the table is one cell.
void OneTable(Rng& rng, const fs::path& dir, std::uint64_t bytes, bool openQuote, Totals& t) {
  fs::create_directory(dir);
  ++t.folders;
  ++t.tables;
  const fs::path path = dir / "strings.csv";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) CannotWrite(path);
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::string text = "mark,name,en,tc\r\n";
  lexiweave::bench::RowStyle style;
  if (openQuote) {
    text += "\"never_closed,Name,Text,";
    style.quoted = 0;
  }
  while (t.readBytes < bytes) {
    if (t.readBytes > 0 && rng.Chance(0.02)) text += "mark,name,en,tc\r\n";
    lexiweave::bench::AppendRows(
        rng, text, static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, bytes - t.readBytes)), style);
    if (std::fwrite(text.data(), 1, text.size(), f) != text.size()) CannotWrite(path);
    t.readBytes += text.size();
    text.clear();
  }
  if (std::fclose(f) != 0) CannotWrite(path);
}

// A table's share of the mean size: mostly small tables, a long tail, and a
// few that are many times the mean, as real projects have.
double SizeFactor(Rng& rng) {
  constexpr double kMean = 0.995 * (1 - 0.000335) + 0.005 * 30;  // keeps the mean at 1
  if (rng.Chance(0.005)) return (20 + 20 * rng.Unit()) / kMean;
  return std::min(-std::log(1 - rng.Unit()), 8.0) / kMean;
}

void Table(Rng& rng, std::string& text, double target) {
  text.clear();
  if (rng.Chance(0.05)) text += "\xEF\xBB\xBF";
  text += "mark,name,en,tc\r\n";
  // AppendRows overshoots by half a row on average.
  const std::size_t size = target > 60 ? static_cast<std::size_t>(target - 55) : 0;
  if (rng.Chance(0.02)) {
    // Two tables pasted into one: a second header in the middle.
    lexiweave::bench::AppendRows(rng, text, size / 2);
    text += "mark,name,en,tc\r\n";
  }
  lexiweave::bench::AppendRows(rng, text, size);
  if (rng.Chance(0.05)) text.resize(text.size() - 2);  // no line end at the end
}

// The size of the next table: the usual mix around `mean`, or one between
// the bounds of --table-mib.
double TableSize(Rng& rng, const Options& o, double mean) {
  if (o.tableMibHi == 0) return mean * SizeFactor(rng);
  const double lo = static_cast<double>(o.tableMibLo << 20);
  const double hi = static_cast<double>(o.tableMibHi << 20);
  return lo + (hi - lo) * rng.Unit();
}

void Folder(Rng& rng, const fs::path& dir, std::uint64_t tables, const Options& o, double mean,
            Totals& t) {
  fs::create_directory(dir);
  ++t.folders;
  std::string text;
  for (std::uint64_t j = 0; j < tables; ++j) {
    const std::string name = std::string(lexiweave::bench::Word(rng)) + "_" + Padded(j, 3) + ".csv";
    if (rng.Chance(0.005)) {
      // Too short to be a table: lexiweave reads it and leaves it out.
      text.assign("mark,name", rng.Below(9));
      ++t.shortFiles;
    } else {
      Table(rng, text, TableSize(rng, o, mean));
      ++t.tables;
    }
    t.readBytes += text.size();
    Write(dir / name, text);
    if (rng.Chance(0.03)) {
      ++t.meta;
      Write(dir / (name + ".meta"),
            "fileFormatVersion: 2\nguid: " + Padded(rng.Below(1'000'000'000), 32) + "\n");
    }
  }
  if (rng.Chance(0.02)) {
    ++t.other;
    Write(dir / ".DS_Store", std::string(6148, '\0'));
  }
  if (rng.Chance(0.01)) {
    // A folder below a table folder is never entered.
    ++t.other;
    fs::create_directory(dir / "old");
    Table(rng, text, mean);
    Write(dir / "old" / "old.csv", text);
  }
}

// A table with a mark of its own in each row: "_2" behind its first cell,
// the header lines as they are.
std::string OtherMarks(const std::string& text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string_view line(text.data() + at, end - at);
    std::string_view bare = line;
    if (bare.starts_with("\xEF\xBB\xBF")) bare.remove_prefix(3);
    if (bare.starts_with("mark,name,en,tc")) {
      out.append(line);
    } else {
      std::size_t cut = line.find(',');
      if (cut == std::string_view::npos) cut = line.find_first_of("\r\n");
      if (cut == std::string_view::npos) cut = line.size();
      out.append(line.substr(0, cut)).append("_2").append(line.substr(cut));
    }
    at = end;
  }
  return out;
}

// Copies folder `from` to `to`, its tables as they are or with marks of
// their own; what is no table (too short, .meta, folders below) is left.
void Copy(const fs::path& from, const fs::path& to, Options::Twice twice, Totals& t) {
  fs::create_directory(to);
  ++t.folders;
  for (const fs::directory_entry& e : fs::directory_iterator(from)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    if (name.find(".meta") != std::string::npos || name.starts_with(".") || e.file_size() <= 8) continue;
    std::FILE* f = std::fopen(e.path().c_str(), "rb");
    if (f == nullptr) CannotWrite(e.path());
    std::string text(e.file_size(), '\0');
    const bool read = std::fread(text.data(), 1, text.size(), f) == text.size();
    std::fclose(f);
    if (!read) CannotWrite(e.path());
    if (twice == Options::Twice::kOtherMarks) text = OtherMarks(text);
    Write(to / name, text);
    ++t.tables;
    t.readBytes += text.size();
  }
}

std::string FolderName(Rng& rng, std::uint64_t i, int width) {
  if (i % 67 == 66) return "劇情_" + Padded(i, width);
  std::string name = std::string(lexiweave::bench::Word(rng)) + "_" + Padded(i, width);
  if (i % 53 == 52) name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  const std::uint64_t folders = o.folders * o.scale;
  const double mean = static_cast<double>(o.bytes) / static_cast<double>(o.folders * o.tables);
  if (o.plan) {
    // Tables, about 3% .meta files and a few other files, or the one table;
    // bytes as asked.
    const std::uint64_t copies = o.twice == Options::Twice::kNo ? 1 : 2;
    const std::uint64_t files = o.oneTable ? 1 : copies * folders * o.tables * 104 / 100 + 100;
    const std::uint64_t bytes =
        copies * (o.tableMibHi != 0 ? folders * o.tables * ((o.tableMibLo + o.tableMibHi) << 19) : o.bytes * o.scale);
    std::printf("files=%llu bytes=%llu\n", static_cast<unsigned long long>(files),
                static_cast<unsigned long long>(bytes));
    return 0;
  }
  const fs::path root(o.dir);
  std::error_code ec;
  if (fs::exists(root, ec) && !fs::is_empty(root, ec)) {
    std::fprintf(stderr, "%s exists and is not empty\n", root.c_str());
    return 1;
  }
  fs::create_directories(root);
  Rng rng(o.seed);
  Totals t;
  if (o.oneTable) {
    OneTable(rng, root / "strings", o.bytes * o.scale, o.openQuote, t);
  } else {
    const int width = folders > 1000 ? 5 : 4;
    std::vector<std::string> names;
    for (std::uint64_t i = 0; i < folders; ++i) {
      names.push_back(FolderName(rng, i, width));
      Folder(rng, root / names.back(), o.tables, o, mean, t);
    }
    if (o.twice != Options::Twice::kNo) {
      for (const std::string& name : names) Copy(root / name, root / ("~" + name), o.twice, t);
    }
    // Skipped by name, so what is in it is never read.
    Totals skipped;
    Options usual = o;
    usual.tableMibLo = usual.tableMibHi = 0;
    Folder(rng, root / "log", 10, usual, mean, skipped);
    Write(root / "readme.txt", "Files in the base folder are not merged.\r\n");
  }
  std::printf("folders=%llu tables=%llu short=%llu meta=%llu other=%llu read_bytes=%llu\n",
              static_cast<unsigned long long>(t.folders),
              static_cast<unsigned long long>(t.tables),
              static_cast<unsigned long long>(t.shortFiles),
              static_cast<unsigned long long>(t.meta), static_cast<unsigned long long>(t.other),
              static_cast<unsigned long long>(t.readBytes));
  return 0;
}
