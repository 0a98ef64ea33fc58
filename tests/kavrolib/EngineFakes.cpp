/*
 * Gives the static counters, tree list, configure hook and mutex of CountedItem and FakeFolderTree
 * their storage; every count starts at zero and the list starts empty.
 */
#include "EngineFakes.h"

namespace enginetest {

std::atomic<int> CountedItem::alive{0};
std::atomic<int> CountedItem::destroyed{0};

std::mutex FakeFolderTree::s_mutex;
std::vector<FakeFolderTree*> FakeFolderTree::s_trees;
std::function<void(FakeFolderTree&)> FakeFolderTree::s_configure;
int FakeFolderTree::s_failCreations = 0;
std::atomic<int> FakeFolderTree::s_resetDBTotal{0};
std::atomic<int> FakeFolderTree::s_wrongThreadTotal{0};

}  // namespace enginetest
