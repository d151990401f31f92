#include "bench/table_text.h"

#include <string_view>
#include <vector>

namespace lexiweave::bench {
namespace {

constexpr const char* kWords[] = {
    "accept", "account", "attack", "battle", "begin",  "bonus",   "cancel", "castle", "chapter",
    "claim",  "close",   "coin",   "confirm", "craft", "daily",   "defend", "dragon", "energy",
    "equip",  "event",   "friend", "gold",   "guild",  "hero",    "invite", "item",   "level",
    "limit",  "login",   "mail",   "map",    "member", "mission", "open",   "player", "potion",
    "quest",  "rank",    "reward", "rune",   "season", "select",  "server", "shop",   "skill",
    "stage",  "start",   "store",  "summon", "team",   "ticket",  "title",  "tower",  "trade",
    "unlock", "upgrade", "vip",    "weapon", "world",  "your",
};
constexpr std::size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

constexpr const char* kMarkPrefixes[] = {"ui", "quest", "item", "skill", "npc", "tips",
                                         "mail", "shop", "guild", "story", "sys"};

// Common traditional characters; each is three bytes in UTF-8.
constexpr std::string_view kHan =
    "的一是不了人我在有他這中大來上國個到說們為子和你地出道也時年得就那要下以生會自著去之過家學"
    "對可她裡後小麼心多天而能好都然沒日於起還發成事只作當想看文無開手十用主行方又如前所本見經頭"
    "面公同三已老從動兩長知民樣現分將外但身些與高意進把法此實回二理美點月明其種聲全工己話兒者向"
    "情部正名定女問力機給等幾很業最間新什打便位因重被走電四第門相次東政海口使教西再平真聽世氣信"
    "北少關並內加化由卻代軍產入先山五太水萬市眼體別處總才場師書比住員九笑性通目華報立馬命張活難"
    "神數件安表原車白應路期叫死常提感金何更反合放做系計或司利受光王果親界及今京務制解各任至清物"
    "台象記邊共風戰干接它許八特覺望直服毛林題建南度統色字請交愛讓認算論百吃義科怎元社術結六功指";
constexpr std::string_view kHanStops[] = {"，", "。", "！", "？", "："};

void AppendWord(Rng& rng, std::string& out) { out += kWords[rng.Below(kWordCount)]; }

void AppendNumber(std::string& out, std::uint64_t n) { out += std::to_string(n); }

void AppendEnglish(Rng& rng, std::string& out, bool quoted) {
  const std::uint64_t words = 2 + rng.Below(11);
  if (quoted) out += '"';
  for (std::uint64_t i = 0; i < words; ++i) {
    if (i > 0) out += (quoted && i == words / 2) ? ", " : " ";
    std::size_t at = out.size();
    AppendWord(rng, out);
    if (i == 0) out[at] = static_cast<char>(out[at] - 'a' + 'A');
  }
  out += rng.Chance(0.3) ? "!" : ".";
  if (quoted) out += '"';
}

void AppendChinese(Rng& rng, std::string& out) {
  const std::uint64_t chars = 3 + rng.Below(28);
  const std::uint64_t hanCount = kHan.size() / 3;
  for (std::uint64_t i = 0; i < chars; ++i) {
    if (i > 0 && i + 1 < chars && rng.Chance(0.08)) {
      out += kHanStops[rng.Below(2)];
    }
    out += kHan.substr(rng.Below(hanCount) * 3, 3);
  }
  out += kHanStops[1 + rng.Below(4)];
}

}  // namespace

std::uint64_t Rng::Next() {
  std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

const char* Word(Rng& rng) { return kWords[rng.Below(kWordCount)]; }

void AppendRows(Rng& rng, std::string& out, std::size_t size, const RowStyle& style) {
  constexpr std::size_t kPrefixCount = sizeof(kMarkPrefixes) / sizeof(kMarkPrefixes[0]);
  while (out.size() < size) {
    out += kMarkPrefixes[rng.Below(kPrefixCount)];
    out += '_';
    AppendWord(rng, out);
    out += '_';
    AppendNumber(out, rng.Below(100000));
    const double kind = rng.Unit();
    if (kind < style.untranslated) {
      out += ",,,\r\n";
      continue;
    }
    out += ',';
    AppendWord(rng, out);
    if (rng.Chance(0.5)) {
      out += '_';
      AppendWord(rng, out);
    }
    if (kind < style.untranslated + style.halfEmpty) {
      out += ",,\r\n";
      continue;
    }
    out += ',';
    AppendEnglish(rng, out, rng.Chance(style.quoted));
    out += ',';
    AppendChinese(rng, out);
    out += "\r\n";
  }
}

void AppendCommaDense(Rng& rng, std::string& out, std::size_t size) {
  while (out.size() < size) {
    const std::uint64_t cells = 2 + rng.Below(10);
    for (std::uint64_t i = 0; i < cells; ++i) {
      if (rng.Chance(0.5)) out += kWords[rng.Below(kWordCount)];
      out.append(1 + rng.Below(7), ',');
    }
    out += "\r\n";
  }
}

}  // namespace lexiweave::bench
