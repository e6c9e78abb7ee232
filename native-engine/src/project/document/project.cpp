/*
 * Finds lanes and buses by id with one shared linear scan; the position returned holds only while
 * the list keeps its order.
 */
#include "project/document/project.hpp"

#include <algorithm>

namespace native_engine::project {
namespace {

// Entry needs an `id` comparable with a string_view. An empty list gives nullopt, not 0.
template <class Entry>
std::optional<std::size_t> index_of(const std::vector<Entry>& list, std::string_view id) noexcept {
  const auto found = std::find_if(list.begin(), list.end(), [&](const Entry& entry) { return entry.id == id; });
  if (found == list.end()) return std::nullopt;
  return static_cast<std::size_t>(found - list.begin());
}

}  // namespace

std::optional<std::size_t> ProjectSpec::lane_index(std::string_view id) const noexcept { return index_of(lanes, id); }
std::optional<std::size_t> ProjectSpec::bus_index(std::string_view id) const noexcept { return index_of(buses, id); }

}  // namespace native_engine::project
