// Return values of the reference point-list library besides SLF_SUCCESS.
// The file format and the meaning of each value: FORMAT.md.
#ifndef LOCALSERVICE_SLF_REFERENCE_H
#define LOCALSERVICE_SLF_REFERENCE_H

enum SlfReferenceError {
    SLF_ERROR_ARGUMENT = -1,
    SLF_ERROR_READ = -2,
    SLF_ERROR_HEADER = -3,
    SLF_ERROR_LINE = -4,
    SLF_ERROR_KEY = -5,
    SLF_ERROR_TOO_MANY_POINTS = -6,
    SLF_ERROR_TOO_LARGE = -7,
};

#endif // LOCALSERVICE_SLF_REFERENCE_H
