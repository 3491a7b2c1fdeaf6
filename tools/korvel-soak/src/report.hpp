// How korvel-soak shows its campaigns: a summary in text, or one JSON object
// whose key "unaccounted" is the sum over every image.
#pragma once

#include <span>
#include <string>

#include "campaign.hpp"

namespace korvel::soak {

// Several lines for one image, ending in "unaccounted N".
std::string summary(const CampaignReport& r);
// {"ok": ..., "unaccounted": N, "images": [{...}, ...]} and a newline.
std::string json(std::span<const CampaignReport> reports);

}  // namespace korvel::soak
