// The flash loader of the chip a batch runs: read once per batch, only for that chip,
// only when a job needs it, and only a regular file of a loader's size.
#pragma once

#include <QString>

namespace vesk {

class Catalogue;

// A RAM loader runs from the chip's RAM: a few hundred KiB at most on every model.
// Anything larger under a loader's name (a link to a device, an image put there by
// mistake) is refused from its size and never read.
inline constexpr qint64 max_loader_bytes = 1024 * 1024;

// Reads the loader file of model `idx` into its prototype, for the copies the batch
// takes: from the first of the catalogue's folders that holds anything under the
// file's name. A file found there but empty, too large or unreadable is an error for
// the jobs, not a reason to look further: a loader from another folder is not the one
// the operator put there. On success the prototype keeps the file's path and SHA-256;
// otherwise no loader, and the line naming the problem, which the driver logs when it
// needs the loader. Returns that line (empty on success and for a model without one).
QString prepare_loader(Catalogue& catalogue, int idx);

// The batch's step: prepare_loader() for model `idx`, and when the jobs will upload
// the loader, one run-log line naming its path and SHA-256, or the problem on the
// console and in the run log, once for the whole batch.
void prepare_batch_loader(Catalogue& catalogue, int idx);

// The same step for a run that refuses to start without its loader (continuous
// production, where every board would fail on it): the path and SHA-256 line in the
// run log on success; otherwise the problem, returned and not yet said anywhere.
QString prepare_run_loader(Catalogue& catalogue, int idx);

} // namespace vesk
