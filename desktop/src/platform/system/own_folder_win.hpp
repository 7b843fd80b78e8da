#pragma once
// Internal to the Windows half of the folder judgement: the rule that judges an owner and an access
// list, apart from any handle or path, so that it can be tried on lists as Windows keeps them, and
// the refusals it gives.
//
//   if (auto fault = win::judge_access_list(owner, dacl, win::ListRole::Link))
//       return win::link_refusal(link, win::access_list_fault(*fault, link, win::ListRole::Link));
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/system/own_folder.hpp"

namespace qv::platform::win {

// What the object is to the walk: a folder passed on the way (which others may add entries to), the
// folder that holds the program's state (which they may not), or a link that the walk would follow
// (whose target others may not change either: writing its data or attributes re-points it).
enum class ListRole { OnTheWay, Own, Link };

// Why an owner and access list keep the object from serving in its role.
struct ListFault {
    FolderTrust code = FolderTrust::CannotTell;  // or AnotherOwner, OthersMayChange
    std::vector<unsigned char> account;          // the owner (AnotherOwner), or the SID that an entry lets in
    ACCESS_MASK rights = 0;  // what that entry lets it do, as file rights, less what earlier entries deny it
    bool inherited = false;  // that entry is inherited from the folder above
    bool no_list = false;    // there is no list at all: everyone may do everything
    std::string reason;      // CannotTell: why
};

// Whether an object of `owner` guarded by `dacl` (null: no list) serves in `role`: its owner is the
// user or the system, and no entry that applies to the object itself lets anyone else do what
// matters in that role, unless an earlier entry denies it to them (as Windows reads the entries in
// order). Generic rights count as the file rights they stand for; CREATOR OWNER stands for nobody
// but in what is made inside, OWNER RIGHTS for the owner.
std::optional<ListFault> judge_access_list(PSID owner, PACL dacl, ListRole role);

// The fault as the refusals say it, `at` naming the object, with the icacls step that mends it.
detail::Fault access_list_fault(const ListFault& fault, const std::string& at, ListRole role);

// The refusal of a link that others may change, from what is wrong with it.
std::string link_refusal(const std::string& link, const detail::Fault& fault);

}  // namespace qv::platform::win
