#include "app/summary.h"

#include "env/console.h"
#include "env/log.h"

namespace lexiweave {

std::string SummaryText(const RunTally& tally) {
  const std::string output = tally.output.empty() ? std::string(kOutputName) : tally.output;
  std::string text = "合并 " + std::to_string(tally.merged) + " 个表, 未合并 " +
                     std::to_string(tally.leftOut) + " 个, 异常 " +
                     std::to_string(tally.failures) + " 处, ";
  text += tally.written ? "已写入 " + output : "未写入 " + output + ", 原文件不变";
  return text;
}

int EndCheck(int status) {
  if (!OwnConsole()) return status;
  WriteLine(kKeyPrompt);
  WaitForKey(status);
  return status;
}

int EndRun(int status, const RunTally& tally) {
  if (!OwnConsole()) return status;
  log(kSummaryLabel, SummaryText(tally));
  WriteLine(kKeyPrompt);
  WaitForKey(status);
  return status;
}

}  // namespace lexiweave
