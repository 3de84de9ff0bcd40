// libquorvel.so is assembled from the subsystem libraries; the exports themselves
// live in the *_exports.cpp files of the subsystems that own them.
