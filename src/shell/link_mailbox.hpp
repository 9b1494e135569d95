// Deep links on their way to the web client in `main`. A link goes to the page at once; when the
// page cannot take it (the boot page, a page still loading, no page of the web client), the
// newest such link waits for the next page to finish loading in `main` and is tried again then.
// A plain state machine: the caller tries each attempt in the page and reports a refusal.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace kiv::shell {

class LinkMailbox {
 public:
  struct Attempt {
    std::string link;
    std::uint64_t sequence = 0;  // later links have higher numbers
    std::uint64_t loads = 0;     // pages finished loading before the attempt was made
  };

  // A new link: try it now. It supersedes a link still waiting.
  Attempt arrived(std::string link);
  // A page finished loading in `main`: the waiting link, if any, to try now.
  std::optional<Attempt> page_loaded();
  // The page did not take `attempt`. Dropped when a newer link came since; tried again at once
  // when a page finished loading after the attempt was made (the page may have been ready by
  // then); otherwise it waits.
  std::optional<Attempt> refused(Attempt attempt);

  // The link waiting, if any.
  std::optional<std::string> waiting() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Attempt> waiting_;
  std::uint64_t newest_ = 0;
  std::uint64_t loads_ = 0;
};

}  // namespace kiv::shell
