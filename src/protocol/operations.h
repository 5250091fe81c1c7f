#pragma once

// The operations behind dispatch, grouped by who owns them: enrollment (invitations and claims),
// management (devices and members) and the drive entry. All run with the service lock held and may
// release it around node work where noted; every state read before such a release is checked
// again afterwards.

#include <optional>
#include <string>

#include "core/service.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/status.h"
#include "protocol/envelope.h"

namespace protocol {

using operationResult = platform::result<platform::json::value>;

inline constexpr std::string_view kRevokedOrUnknown = "device access revoked or not enrolled";
inline constexpr std::string_view kManagerRequired = "device manager permission required";
inline constexpr std::string_view kAdministratorRequired = "household administrator required";

// Invitation lifetime and limits.
inline constexpr int64_t kInvitationSeconds = 600;
inline constexpr size_t kMaxInvitations = 100;
inline constexpr size_t kMaxMembers = 64;
inline constexpr size_t kMaxDeviceRecords = 256;

// ----- enrollment ------------------------------------------------------------------------------

// Creates a pending invitation of `kind` ("setup", "member" or "device") and gives the invitation
// object handed to the device, secret included. Does not save.
platform::json::value invite(core::service& s, const std::string& kind, const std::string& user_id,
                             const std::string& issuer) REQUIRES(s.mu);

// What an enrolled device needs to know about itself and the node.
platform::json::value binding(const core::service& s, const core::user& member,
                              const core::device& dev);

// The 8-character code a managing device compares before approving a device request.
std::string verificationCode(const std::string& invitation_id, const std::string& key);

// "setup.claim", "member.accept" and "devices.request_binding" for the key `key`.
operationResult accept(core::service& s, const std::string& key, request& r) REQUIRES(s.mu);

// "devices.binding_status" for the key `key`.
operationResult bindingStatus(core::service& s, const std::string& key, const request& r)
    REQUIRES(s.mu);

// "devices.invite" and "household.invite" by `dev` of `member`.
operationResult issueInvitation(core::service& s, core::user& member, core::device& dev,
                                const request& r) REQUIRES(s.mu);

// ----- browser pairing -------------------------------------------------------------------------

// A browser code may expire at most this long after its approval.
inline constexpr int64_t kBrowserCodeSeconds = 600;

// "devices.pair_browser" by the phone `dev` of `member`: checks the browser's proof and enrolls the
// browser as a device of the member with a seven-day session. Repeating the approval of a code
// already approved answers the same. Publishes the member record.
operationResult pairBrowser(core::service& s, core::user& member, core::device& dev,
                            const request& r) REQUIRES(s.mu);

// "devices.browser_status" for the key `key` (enrolled or not): {"status": "pending"} until a
// phone approved the browser's code, then the binding of the new browser device.
operationResult browserStatus(core::service& s, const std::string& key, const request& r)
    REQUIRES(s.mu);

// The label a paired browser gets: a generated label ("Chrome Mac 1") is numbered past every
// label of the member's devices with the same browser and platform; any other label stays.
std::string browserDeviceLabel(const core::user& member, const std::string& requested);

// The text a browser signs to prove its pairing code: the domain label, the request id, the node
// id, the application id, the public key, the expiry and the label, joined by line feeds.
std::string browserPairingText(std::string_view request_id, std::string_view node_id,
                               std::string_view app_id, std::string_view public_key,
                               std::string_view expires, std::string_view label);

// ----- management ------------------------------------------------------------------------------

// "devices.list".
operationResult listDevices(core::service& s, core::user& member, core::device& dev) REQUIRES(s.mu);
// "devices.set_sync_root".
operationResult setSyncRoot(core::service& s, core::device& dev, const request& r) REQUIRES(s.mu);
// "devices.rename", "devices.approve", "devices.promote", "devices.revoke", "devices.forget".
operationResult manage(core::service& s, const std::string& key, const request& r) REQUIRES(s.mu);
// "household.members".
operationResult listMembers(core::service& s) REQUIRES(s.mu);
// "household.promote", "household.suspend" and "household.forget" (the removal of a member that
// never completed provisioning).
operationResult manageMember(core::service& s, const std::string& key, const request& r)
    REQUIRES(s.mu);

// Clears the unfinished work of a device that was revoked or forgotten: the invitations it issued
// that are not yet active, its uploads with their staged files, and its file tickets.
void dropDeviceWork(core::service& s, core::user& member, const std::string& device_id)
    REQUIRES(s.mu);

// Saves, then publishes the member's record (publishMember); the first error is returned. The
// service lock is released during the node work: references into the state may not survive it.
platform::status syncUser(core::service& s, const std::string& member_id) REQUIRES(s.mu);

// Mirrors the member's current record into its identity container, with the service lock
// released around the node work (and held again on return). Publishers of one member take turns,
// each sending the record as it is when its turn comes, so an older record never overwrites a
// newer one. A member gone meanwhile is not published. A failed publication stays pending on the
// node side until the next one succeeds (see publishPendingRecords).
platform::status publishMember(core::service& s, const std::string& member_id) REQUIRES(s.mu);

// At start: publishes again every member record whose last publication failed or was cut short.
// Failures are logged; the member's next change tries again.
void publishPendingRecords(core::service& s) REQUIRES(s.mu);

// "operation <op> is not available in household mode".
platform::error notAvailable(std::string_view op);

// ----- drive entry -----------------------------------------------------------------------------

// Every operation dispatch does not handle itself.
operationResult driveEntry(core::service& s, const std::string& key, request& r) REQUIRES(s.mu);

// "file.ticket": a ticket for one file of the caller's drive, valid for kTicketSeconds.
operationResult fileTicket(core::service& s, const std::string& key, const request& r)
    REQUIRES(s.mu);

// The handler of "/v1/file": streams the file a ticket names, GET or HEAD, with one byte range.
void serveFile(core::service& s, platform::http::request& r, platform::http::responseWriter& w)
    EXCLUDES(s.mu);

// ----- staged uploads --------------------------------------------------------------------------

// "upload_begin", "upload_write", "upload_complete", "upload_abort" (and refusals of any other
// "upload_" operation) in `area`, for the caller holding `key`. The service lock is released
// around the catalog's folder lookup, chunk writes and the catalog commit.
operationResult stagedUpload(core::service& s, const std::string& key, const std::string& area,
                             request& r) REQUIRES(s.mu);

// Accepts a fully received upload into `u` (the caller stores it): "incomplete upload" unless
// the staged file and the offset both equal the size; takes the expected content identifier of
// `values`; sets the kind and media type from the target.
platform::status acceptStagedUpload(core::service& s, const std::string& id, core::upload& u,
                                    const std::map<std::string, std::string>& values)
    REQUIRES(s.mu);

// What follows an accepted upload: a deferred backup answers "staged" at once and wakes the commit
// worker; anything else is committed now through s.commits. A failure the commit recorded on the
// upload is returned; any other leaves the upload to the worker and answers "staged". Without a
// commit side the upload stays staged and the completion reply says so.
operationResult finishAccepted(core::service& s, const std::string& key, const std::string& id,
                               bool defer_conversion) REQUIRES(s.mu);

// The completion reply and the object view of a staged upload.
platform::json::value stagedCompletionReply(const std::string& id, const core::upload& u);
platform::json::value stagedObject(const core::upload& u);

// Adds the member's accepted, uncommitted uploads of `area` (and the folders they imply) to the
// last page of a "drive_list" reply, as the listing's root, "recursive" and "folders_only" ask.
void includeStagedUploads(core::service& s, platform::json::value& result,
                          const std::string& member_id, const std::string& area,
                          const std::map<std::string, std::string>& values) REQUIRES(s.mu);

// "file_get_info" and "file_read" of an accepted, uncommitted upload, answered from its staged
// file; none when the operation is not one of those or names no such upload.
std::optional<operationResult> stagedRead(core::service& s, const std::string& member_id,
                                          const std::string& area, std::string_view op,
                                          const std::map<std::string, std::string>& values)
    REQUIRES(s.mu);

// A file read for file tickets and the relay: from a staged upload when one is there, else from
// the catalog with the member copy `copy`. Takes the service lock itself.
operationResult readStoredFile(core::service& s, const core::user& copy,
                               const std::string& member_id, const std::string& area,
                               std::string_view op,
                               const std::map<std::string, std::string>& values) EXCLUDES(s.mu);
// As readStoredFile for "file_read", with the bytes themselves (what a download streams).
platform::result<std::string> readStoredBytes(core::service& s, const core::user& copy,
                                              const std::string& member_id, const std::string& area,
                                              const std::map<std::string, std::string>& values)
    EXCLUDES(s.mu);

// Whether a move, copy, purge, trash or share of `op` names the path of an accepted upload of the
// member in `area` that the catalog has not taken yet, or a folder above one.
bool stagedMutationPending(core::service& s, const std::string& member_id, const std::string& area,
                           std::string_view op, const std::map<std::string, std::string>& values)
    REQUIRES(s.mu);

// The member and device holding `key` when both are still usable now; nullptrs otherwise.
core::deviceRef usableCaller(core::service& s, const std::string& key) REQUIRES(s.mu);

}  // namespace protocol
