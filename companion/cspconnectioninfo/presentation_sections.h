// The section readers of the account presentation verifier, shared by its
// files; not part of the package's interface.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspwire/json.h"
#include "companion/internal/rasterimage/raster_image.h"

namespace cspconnectioninfo {

struct presentationSection {
  std::uint64_t Version = 0;
  std::uint64_t ValidUntilS = 0;
  cspwire::JSONRaw Display;
  cspwire::JSONRaw Avatar;       // "null" when there is no avatar
  cspwire::JSONRaw CompanyLogo;  // "null" when there is no logo
  cspwire::JSONRaw Extensions;
  std::vector<std::string> Critical;
  static constexpr auto JSONFields() {
    using S = presentationSection;
    using cspwire::JSONMember;
    return cspwire::JSONMembers(
        JSONMember<&S::Version>("version"), JSONMember<&S::ValidUntilS>("valid_until_s"),
        JSONMember<&S::Display>("display"), JSONMember<&S::Avatar>("avatar"),
        JSONMember<&S::CompanyLogo>("company_logo"), JSONMember<&S::Extensions>("extensions"),
        JSONMember<&S::Critical>("critical"));
  }
};

struct presentationPermissions {
  std::uint64_t Version = 0;
  std::uint64_t ValidUntilS = 0;
  std::string Grant;
  cspwire::JSONRaw Extensions;
  std::vector<std::string> Critical;
  static constexpr auto JSONFields() {
    using P = presentationPermissions;
    using cspwire::JSONMember;
    return cspwire::JSONMembers(
        JSONMember<&P::Version>("version"), JSONMember<&P::ValidUntilS>("valid_until_s"),
        JSONMember<&P::Grant>("controller_service_grant"), JSONMember<&P::Extensions>("extensions"),
        JSONMember<&P::Critical>("critical"));
  }
};

struct presentationDisplay {
  std::string Name;
  std::string CompanyName;
  std::string ContactEmail;
  std::string Phone;
  bool ShowContact = false;
  bool ExportContact = false;
  bool EmailConfirmed = false;
  static constexpr auto JSONFields() {
    using D = presentationDisplay;
    using cspwire::JSONMember;
    return cspwire::JSONMembers(
        JSONMember<&D::Name>("name"), JSONMember<&D::CompanyName>("company_name"),
        JSONMember<&D::ContactEmail>("contact_email"), JSONMember<&D::Phone>("phone"),
        JSONMember<&D::ShowContact>("show_contact"),
        JSONMember<&D::ExportContact>("export_contact"),
        JSONMember<&D::EmailConfirmed>("email_confirmed"));
  }
};

// `data` is a strict JSON object of at most `bound` bytes with exactly the
// `required` member names, none the literal null unless listed in `nullable`.
bool presentationObject(std::string_view data, std::size_t bound,
                        std::initializer_list<std::string_view> nullable,
                        std::initializer_list<std::string_view> required);

struct IdentityMark {
  bool confirmed = false;
  base::WallTime verifiedAt;
};

// The identity verification extension of the card's extensions; not confirmed
// without it. nullopt refuses the presentation.
std::optional<IdentityMark> presentationIdentity(std::string_view extensions,
                                                 std::uint64_t issuedAtS);

// The picture under `descriptor` ("null" or an image descriptor) with the
// package's `bytes`: nullopt inside for no picture; an error for every
// refusal.
base::Result<std::optional<rasterimage::Image>> presentationImage(std::string_view descriptor,
                                                                  const base::NullableBytes& bytes,
                                                                  std::string_view kind);

}  // namespace cspconnectioninfo
