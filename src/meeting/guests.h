// Guest lists: cleaning, the distinct names, and the parser for a guest list
// pasted from a calendar invitation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "meeting/meeting.h"
#include "meeting/speakers.h"

namespace parlox::meeting {

inline constexpr size_t kMaxGuests = 200;

// "a meeting has at most 200 guests"
extern const base::Error kErrTooManyGuests;

// Names collapsed to single blanks, e-mail addresses trimmed, lower-cased
// and dropped when invalid, guests without name and address dropped,
// duplicates merged. Fails with kErrSpeakerNameTooLong or kErrTooManyGuests.
base::Result<std::vector<Guest>> CleanGuests(const std::vector<Guest>& guests);

// The guests' names in order, without empty names and without names already
// listed (compared in lower case).
std::vector<std::string> GuestNames(const std::vector<Guest>& guests);

// The guests of a pasted list (lines, ";"-separated entries, or a
// comma-separated list; "Name <address>", mailto: links, role words of
// calendar invitations). Never fails; at most kMaxGuests guests.
std::vector<Guest> ParseGuests(std::string_view text);

// True for a bare address that an RFC 5322 single-address parser accepts
// unchanged (no display name, brackets or comments) whose domain has a ".".
bool ValidEmail(std::string_view address);

// A person's name made from an address's local part ("jean-luc.martin" gives
// "Jean Luc Martin"); empty for generic mailboxes and parts with digits.
std::string NameFromEmail(std::string_view address);

}  // namespace parlox::meeting
