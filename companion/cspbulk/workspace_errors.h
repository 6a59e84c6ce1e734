// The fixed errors of the bulk workspace (workspace.h), one value per text, so
// that callers and tests recognise them through any wrapping with base::Is.
#pragma once

#include "base/error.h"

namespace cspbulk {

inline const base::FixedError ErrBoundedWorkspaceRequired{"bounded bulk workspace required"};
inline const base::FixedError ErrWorkspaceUnavailable{"bulk workspace unavailable"};
inline const base::FixedError ErrHomeDirectoryUnavailable{
    "current user home directory unavailable"};
inline const base::FixedError ErrRegularHostFileRequired{"regular host file required"};
inline const base::FixedError ErrRegularWorkspaceFileRequired{"regular workspace file required"};
inline const base::FixedError ErrWorkspaceRelativePathRequired{"workspace-relative path required"};
inline const base::FixedError ErrPathEscapesWorkspace{"path escapes bulk workspace"};
inline const base::FixedError ErrPrivateReceivePathRejected{"private bulk receive path rejected"};
inline const base::FixedError ErrWorkspacePathIdentityRejected{"workspace path identity rejected"};
inline const base::FixedError ErrWorkspaceParentNotDirectory{
    "workspace path parent is not a directory"};
inline const base::FixedError ErrUploadAuthorizationRejected{"bulk upload authorization rejected"};
inline const base::FixedError ErrHostDestinationDirectoryUnavailable{
    "host destination directory unavailable"};
inline const base::FixedError ErrUploadAlreadyAuthorized{"bulk upload already authorized"};
inline const base::FixedError ErrHostDestinationExists{
    "host destination already exists or is unavailable"};
inline const base::FixedError ErrUploadDestinationExists{"bulk upload destination already exists"};
inline const base::FixedError ErrUploadDestinationIdentityRejected{
    "bulk upload destination identity rejected"};
inline const base::FixedError ErrVerifiedUploadUnavailable{"verified bulk upload unavailable"};
inline const base::FixedError ErrUploadAuthorityUnavailable{"bulk upload authority unavailable"};
inline const base::FixedError ErrVerifiedUploadIdentityRejected{
    "verified bulk upload identity rejected"};
inline const base::FixedError ErrWorkspaceParentRejected{"workspace parent rejected"};
inline const base::FixedError ErrWorkspaceParentCreationFailed{"workspace parent creation failed"};
inline const base::FixedError ErrWorkspaceParentIdentityRejected{
    "workspace parent identity rejected"};
inline const base::FixedError ErrWorkspaceNoClobberFailed{
    "bulk upload atomic no-clobber publication failed"};
inline const base::FixedError ErrHostTemporaryIdentityUnavailable{
    "host upload temporary identity unavailable"};
inline const base::FixedError ErrHostTemporaryFileUnavailable{
    "host upload temporary file unavailable"};
inline const base::FixedError ErrVerifiedUploadSourceUnavailable{
    "verified upload source unavailable"};
inline const base::FixedError ErrHostUploadVerificationFailed{"host upload verification failed"};
inline const base::FixedError ErrHostNoClobberFailed{
    "host upload atomic no-clobber publication failed"};
// A published name is in place but its directory could not be flushed, so it
// may not survive a power loss: the upload is not acknowledged.
inline const base::FixedError ErrPublicationUnflushed{"bulk upload publication flush failed"};

}  // namespace cspbulk
