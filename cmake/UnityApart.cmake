# Sources compiled on their own instead of in a unity batch. Every folder's sources
# compile as one unit today (`scripts/unity_clashes.sh <folder>` prints nothing), so
# the list is empty. A new clash shows as a redefinition error naming two sources of
# one batch: give the file-local name a name of its own, or move a helper several
# files repeat into the folder's shared header; list a source here only when neither
# is sensible.
set(QV_UNITY_APART
)
