#include "knowledge/index/search_support.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_set>

#include "knowledge/retrieval/lexical_terms.h"

namespace ombrix::knowledge {
namespace {

constexpr std::array<std::string_view, 37> kFunctionWords = {
    "the", "a",  "an", "of", "to", "and", "or", "in", "on", "for", "is", "are", "的",   "了",    "是",   "在",   "和",     "与",  "或",
    "也",  "就", "都", "而", "及", "着",  "过", "吗", "呢", "吧",  "啊", "如何", "怎么", "什么", "哪些", "哪个", "为什么", "一下"};

constexpr std::array<std::string_view, 31> kSearchFillers = {
    "查看", "看看", "查询", "搜索", "检索", "列出", "显示", "给我", "帮我", "请", "负责",
    "数据", "资料", "内容", "信息", "结果", "记录", "相关", "show", "list", "find", "search",
    "query", "get", "data", "info", "information", "please", "related", "tell", "give"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& words, std::string_view term) {
  return std::find(words.begin(), words.end(), term) != words.end();
}

}  // namespace

std::vector<std::string> filter_query_terms(const std::vector<std::string>& terms) {
  std::vector<std::string> kept;
  for (const auto& term : terms) {
    if (looks_like_identifier_term(term) || (!listed(kFunctionWords, term) && !listed(kSearchFillers, term))) {
      kept.push_back(term);
    }
  }
  return kept;
}

void filter_hits_by_active_documents(std::vector<RetrievalHit>& hits, const std::vector<std::string>& active_ids) {
  std::unordered_set<std::string_view> active(active_ids.begin(), active_ids.end());
  std::erase_if(hits, [&](const RetrievalHit& hit) { return !active.contains(hit.chunk_id); });
}

}  // namespace ombrix::knowledge
