/*
 * Matches refusals with page loads that may happen meanwhile: under one mutex, `newest_` tells
 * whether an attempt is outdated and `loads_` whether a load has passed it by.
 */
#include "shell/link_mailbox.hpp"

namespace kiv::shell {

LinkMailbox::Attempt LinkMailbox::arrived(std::string link) {
  std::lock_guard lock(mutex_);
  waiting_.reset();
  return {std::move(link), ++newest_, loads_};
}

std::optional<LinkMailbox::Attempt> LinkMailbox::page_loaded() {
  std::lock_guard lock(mutex_);
  ++loads_;
  if (!waiting_) return std::nullopt;
  Attempt attempt = std::move(*waiting_);
  waiting_.reset();
  // Without the new count, a refusal would mistake this same load for a later one and retry at
  // once.
  attempt.loads = loads_;
  return attempt;
}

std::optional<LinkMailbox::Attempt> LinkMailbox::refused(Attempt attempt) {
  std::lock_guard lock(mutex_);
  if (attempt.sequence != newest_) return std::nullopt;
  // An attempt made at load 3 and refused at load 4 missed that load's page_loaded call; waiting
  // now could leave it stuck.
  if (attempt.loads != loads_) {
    attempt.loads = loads_;
    return attempt;
  }
  waiting_ = std::move(attempt);
  return std::nullopt;
}

std::optional<std::string> LinkMailbox::waiting() const {
  std::lock_guard lock(mutex_);
  if (!waiting_) return std::nullopt;
  return waiting_->link;
}

}  // namespace kiv::shell
