// The fixed errors of the bulk workspace (workspace.h), one value per text, so
// that callers and tests recognise them through any wrapping with base::Is.
#pragma once

#include "base/error.h"

namespace cspbulk {

inline const base::Error ErrBoundedWorkspaceRequired =
    base::Error::Fixed("bounded bulk workspace required");
inline const base::Error ErrWorkspaceUnavailable = base::Error::Fixed("bulk workspace unavailable");
inline const base::Error ErrHomeDirectoryUnavailable =
    base::Error::Fixed("current user home directory unavailable");
inline const base::Error ErrRegularHostFileRequired =
    base::Error::Fixed("regular host file required");
inline const base::Error ErrRegularWorkspaceFileRequired =
    base::Error::Fixed("regular workspace file required");
inline const base::Error ErrWorkspaceRelativePathRequired =
    base::Error::Fixed("workspace-relative path required");
inline const base::Error ErrPathEscapesWorkspace =
    base::Error::Fixed("path escapes bulk workspace");
inline const base::Error ErrPrivateReceivePathRejected =
    base::Error::Fixed("private bulk receive path rejected");
inline const base::Error ErrWorkspacePathIdentityRejected =
    base::Error::Fixed("workspace path identity rejected");
inline const base::Error ErrWorkspaceParentNotDirectory =
    base::Error::Fixed("workspace path parent is not a directory");
inline const base::Error ErrUploadAuthorizationRejected =
    base::Error::Fixed("bulk upload authorization rejected");
inline const base::Error ErrHostDestinationDirectoryUnavailable =
    base::Error::Fixed("host destination directory unavailable");
inline const base::Error ErrUploadAlreadyAuthorized =
    base::Error::Fixed("bulk upload already authorized");
inline const base::Error ErrHostDestinationExists =
    base::Error::Fixed("host destination already exists or is unavailable");
inline const base::Error ErrUploadDestinationExists =
    base::Error::Fixed("bulk upload destination already exists");
inline const base::Error ErrUploadDestinationIdentityRejected =
    base::Error::Fixed("bulk upload destination identity rejected");
inline const base::Error ErrVerifiedUploadUnavailable =
    base::Error::Fixed("verified bulk upload unavailable");
inline const base::Error ErrUploadAuthorityUnavailable =
    base::Error::Fixed("bulk upload authority unavailable");
inline const base::Error ErrVerifiedUploadIdentityRejected =
    base::Error::Fixed("verified bulk upload identity rejected");
inline const base::Error ErrWorkspaceParentRejected =
    base::Error::Fixed("workspace parent rejected");
inline const base::Error ErrWorkspaceParentCreationFailed =
    base::Error::Fixed("workspace parent creation failed");
inline const base::Error ErrWorkspaceParentIdentityRejected =
    base::Error::Fixed("workspace parent identity rejected");
inline const base::Error ErrWorkspaceNoClobberFailed =
    base::Error::Fixed("bulk upload atomic no-clobber publication failed");
inline const base::Error ErrHostTemporaryIdentityUnavailable =
    base::Error::Fixed("host upload temporary identity unavailable");
inline const base::Error ErrHostTemporaryFileUnavailable =
    base::Error::Fixed("host upload temporary file unavailable");
inline const base::Error ErrVerifiedUploadSourceUnavailable =
    base::Error::Fixed("verified upload source unavailable");
inline const base::Error ErrHostUploadVerificationFailed =
    base::Error::Fixed("host upload verification failed");
inline const base::Error ErrHostNoClobberFailed =
    base::Error::Fixed("host upload atomic no-clobber publication failed");
// A published name is in place but its directory could not be flushed, so it
// may not survive a power loss: the upload is not acknowledged.
inline const base::Error ErrPublicationUnflushed =
    base::Error::Fixed("bulk upload publication flush failed");

}  // namespace cspbulk
