/*
 * Lists the library's projects and renames one, both driven by the project tag on each meeting as
 * read through the store. ListProjects reads every meeting once and groups them by the project's
 * key, so different spellings of one project form one group. Each group counts its meetings, keeps
 * the newest start time and shows the spelling it has seen most often. RenameProject checks both
 * names before it reads the store, collects the ids of matching meetings, and rewrites them one at
 * a time through UpdateDoc, stopping at the first failure.
 */
#include <algorithm>
#include <unordered_map>

#include "base/json.h"
#include "base/unicode.h"
#include "meeting/project.h"
#include "tools/tools.h"

namespace parlox::tools {

// The length limit counts code points, not bytes, so a name of 80 accented letters passes. An
// input that normalises to nothing fails like an over-long one.
base::Result<std::string> ValidProjectName(std::string_view name) {
  auto normalized = meeting::NormalizeProject(name);
  if (normalized.empty() || base::RuneCount(normalized) > kMaxProjectNameLength) return base::Fail(kErrProjectName);
  return normalized;
}

base::JSON ToJSON(const Project& p) {
  base::JSON j = base::JSON::object();
  j["name"] = p.name;
  j["meetings"] = p.meetings;
  j["last_meeting_at"] = p.last_meeting_at.FormatRFC3339Nano();
  return j;
}

namespace {

// best is the highest count any spelling of this project has reached so far; spellings is keyed by
// the exact text as tagged.
struct Group {
  Project project;
  int64_t best = 0;
  std::unordered_map<std::string, int64_t> spellings;  // exact spelling to count
};

}  // namespace

base::Result<std::vector<Project>> Surface::ListProjects() const {
  auto all = PARLOX_TRY(store_->List());
  std::vector<Group> groups;
  std::unordered_map<std::string, size_t> by_key;
  for (const auto& m : all) {
    auto name = meeting::ProjectOf(m.tags);
    if (name.empty()) continue;
    // The value stored is groups.size() before the push, which is the index the new group gets; a
    // later spelling with the same key finds that index and joins the group.
    auto [it, fresh] = by_key.try_emplace(meeting::ProjectKey(name), groups.size());
    if (fresh) {
      Group g;
      g.project.name = name;
      groups.push_back(std::move(g));
    }
    Group& g = groups[it->second];
    ++g.project.meetings;
    if (g.project.last_meeting_at.IsZero() || m.started_at.After(g.project.last_meeting_at)) {
      g.project.last_meeting_at = m.started_at;
    }
    // With the strict > an earlier spelling keeps a tie. For example, tags "Alpha", "alpha",
    // "alpha" give counts 1, 1, 2, so the name is "Alpha", stays "Alpha", then becomes "alpha".
    int64_t count = ++g.spellings[name];
    if (count > g.best) {
      g.best = count;
      g.project.name = name;
    }
  }
  std::vector<Project> out;
  out.reserve(groups.size());
  for (auto& g : groups) out.push_back(std::move(g.project));
  // A stable sort leaves projects whose newest meetings started at the same time in the order they
  // were first met in the store's list.
  std::stable_sort(out.begin(), out.end(),
                   [](const Project& a, const Project& b) { return a.last_meeting_at.After(b.last_meeting_at); });
  return out;
}

RenameResult Surface::RenameProject(std::string_view old_name, std::string_view new_name) const {
  RenameResult r;
  auto from = ValidProjectName(old_name);
  if (!from) {
    r.status = base::Fail(from.error());
    return r;
  }
  auto to = ValidProjectName(new_name);
  if (!to) {
    r.status = base::Fail(to.error());
    return r;
  }
  auto all = store_->List();
  if (!all) {
    r.status = base::Fail(all.error());
    return r;
  }
  // Matching goes by key, so the old name finds every spelling of that project, not only the exact
  // one given.
  const auto key = meeting::ProjectKey(*from);
  std::vector<std::string> ids;
  for (const auto& m : *all) {
    auto project = meeting::ProjectOf(m.tags);
    if (!project.empty() && meeting::ProjectKey(project) == key) ids.push_back(m.id);
  }
  // matched is set before any write, so a rename that fails part-way still reports how many
  // meetings it found, next to changed.
  r.matched = int64_t(ids.size());
  for (const auto& id : ids) {
    // WithProject replaces the project on the tags as they are stored at the time of the write,
    // not as they were listed.
    auto st = store_->UpdateDoc(id, [&](meeting::Meeting& doc) -> base::Status {
      doc.tags = meeting::WithProject(doc.tags, *to);
      return base::Ok();
    });
    if (!st) {
      r.status = st;
      return r;
    }
    ++r.changed;
  }
  return r;
}

}  // namespace parlox::tools
