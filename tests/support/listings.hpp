#pragma once
// Rows of the backend's listings as the reconcile tests write them.

#include <string>
#include <utility>

#include "core/backend/convex_records.hpp"

namespace vellumtide::testing {

// A project of the listing, named by its slug.
inline convex_client::ProjectSummary project_summary(std::string id, std::string workspace_id,
                                                     std::string workspace_slug, std::string slug) {
  convex_client::ProjectSummary p;
  p.id = std::move(id);
  p.workspace_id = std::move(workspace_id);
  p.workspace_slug = std::move(workspace_slug);
  p.slug = std::move(slug);
  p.name = p.slug;
  return p;
}

inline convex_client::WorkspaceSummary workspace_summary(std::string id, std::string slug) {
  convex_client::WorkspaceSummary w;
  w.id = std::move(id);
  w.slug = std::move(slug);
  return w;
}

}  // namespace vellumtide::testing
