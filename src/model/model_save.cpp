// Saving a model: the writer picked by the name's extension, the survivors
// counted, and the file put in place only once it is complete (orkal_file.h),
// so a failed save never costs the user an earlier file.
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/orkal.h"
#include "base/orkal_file.h"
#include "model/offloader.h"
#include "model/offloader_formats.h"

namespace {

// Each save runs through off_save_as, which checks the model, maps the path to a kind, fills a
// plan and passes it with the open file to the writer that write_kind selects. The plan carries
// the kept counts and a scratch array, renum, which off_save_as allocates and frees. Once opened,
// the file ends in exactly one abort or commit.
bool ends_with(const char *name, const char *ext)
{
    size_t n = strlen(name), e = strlen(ext);
    return n >= e && !strcasecmp(name + n - e, ext);
}

// Indexed by the OFF_SAVE_ value, so the order must follow those constants.
const char *const kKindNames[] = {"OFF", "PLY", "LAS", "XYZ", "LAZ"};

int write_kind(rk_state *st, int kind, orkal_file *file, const rk_model *m, const off_save_plan &plan)
{
    switch (kind) {
    case OFF_SAVE_PLY: return off_write_ply(st, file, m, plan);
    case OFF_SAVE_LAS: return off_write_las(st, file, m, plan);
    case OFF_SAVE_LAZ: return off_write_laz(st, file, m, plan);
    case OFF_SAVE_XYZ: return off_write_xyz(st, file, m, plan);
    default: return off_write_off(st, file, m, plan);
    }
}

}  // namespace

int off_save_kind(const char *path, bool *known)
{
    static const struct {
        const char *ext;
        int kind;
    } kinds[] = {{".ply", OFF_SAVE_PLY}, {".las", OFF_SAVE_LAS}, {".laz", OFF_SAVE_LAZ}, {".xyz", OFF_SAVE_XYZ}, {".off", OFF_SAVE_OFF}};
    for (const auto &k : kinds) {
        if (ends_with(path, k.ext)) {
            *known = true;
            return k.kind;
        }
    }
    *known = false;
    // An unmatched name such as "scan.txt" still gets a usable kind; only known tells it apart
    // from a real ".off".
    return OFF_SAVE_OFF;
}

int off_save(rk_state *st, rk_model *m, const char *path) { return off_save_as(st, m, path, false); }

int off_save_as(rk_state *st, rk_model *m, const char *path, bool plain)
{
    if (!(m->flags & MODEL_LOADED) || !m->dv) return orkal_error(st, "No model data to save as %s", path);
    if (!*path) return orkal_error(st, "Cannot open file: %s: %s", path, strerror(ENOENT));
    bool known;
    const int kind = off_save_kind(path, &known);
    // A lossless LAS save needs its source as it was: asked before anything
    // is created.
    const bool las = kind == OFF_SAVE_LAS || kind == OFF_SAVE_LAZ;
    if (las && !plain && m->source.las && !off_las_source_unchanged(st, m, "save losslessly")) return 0;

    off_save_plan plan;
    plan.plain = plain;
    // The extra element keeps the size above zero for a model with no vertices, where malloc(0)
    // could return null and look like a failure. Entries start unset: off_write_off fills one per
    // kept vertex before its triangles look them up.
    plan.renum = (uint32_t *)malloc(sizeof(uint32_t) * ((size_t)m->nv + 1));
    if (!plan.renum) return orkal_error(st, "Not enough memory to save %s", path);
    orkal_file file;
    if (!orkal_file_open(&file, path)) {
        free(plan.renum);
        return orkal_error(st, "Cannot open file: %s: %s", path, strerror(file.err));
    }
    orkal_debug(st, 1, "Saving model as %s...\n", path);
    // Counted before writing because the OFF header states both totals ahead of the data. With 5
    // vertices and 2 deleted bits set, keptV grows by 3.
    for (uint32_t i = 0; i < m->nv; i++) plan.keptV += !rk_bit(m->dv, i);
    for (uint32_t i = 0; i < m->nf; i++) plan.keptF += off_triangle_kept(m, m->t[i]);

    int ok = write_kind(st, kind, &file, m, plan);
    free(plan.renum);
    if (!ok) {
        orkal_file_abort(&file);
        return 0;
    }
    // A writer's success is not enough: off_write_off returns 1 even when file->err has cut its
    // loops short.
    if (!orkal_file_commit(&file)) {
        if (file.replaceFailed) return orkal_error(st, "Cannot replace file: %s (%s)", path, strerror(file.err));
        return orkal_error(st, "Cannot write file: %s (%s)", path, strerror(file.err));
    }
    orkal_debug(st, 1, "Saved %d vertices & %d triangles...\n", (int)plan.keptV, (int)plan.keptF);
    // Tested first, so a name without a recognised extension is told that OFF was chosen.
    if (!known)
        orkal_message(st, 0, "Saved %u vertices and %u triangles to %s as OFF (.las, .laz, .xyz and .ply name the others)",
                      plan.keptV, plan.keptF, path);
    else if (las || kind == OFF_SAVE_XYZ)
        orkal_message(st, 0, "Saved %u points to %s as %s%s", plan.keptV, path, kKindNames[kind],
                      m->nf && plan.keptF ? " (points only: the faces are not kept)" : "");
    else
        orkal_message(st, 0, "Saved %u vertices and %u triangles to %s", plan.keptV, plan.keptF, path);
    return 1;
}
