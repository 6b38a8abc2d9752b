// Large lists grown the way std::vector grows them, with the pages of each larger list backed on
// the workers before the elements move in. A list that grows a few elements at a time to tens of
// megabytes otherwise faults in every fresh page of every larger list, one at a time, on the
// thread that appends: on a virtual machine, the better part of a walk that appends little else.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "vez_base/page_advice.hpp"

namespace vez_base {

// Room for `more` elements beyond those `list` holds.
template <class T>
void reserve_backed(std::vector<T>& list, std::size_t more) {
  static_assert(std::is_nothrow_move_constructible_v<T>, "elements move into the larger list");
  if (more <= list.capacity() - list.size()) return;
  std::vector<T> larger;
  larger.reserve(list.size() + more);
  back_pages(std::span(reinterpret_cast<std::uint8_t*>(larger.data()), larger.capacity() * sizeof(T)));
  std::move(list.begin(), list.end(), std::back_inserter(larger));
  list = std::move(larger);
}

// Appends `item`, a full list first growing to twice its size.
template <class T, class Item>
T& push_back_backed(std::vector<T>& list, Item&& item) {
  if (list.size() == list.capacity()) reserve_backed(list, std::max<std::size_t>(list.size(), 1));
  return list.emplace_back(std::forward<Item>(item));
}

}  // namespace vez_base
