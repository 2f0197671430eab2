// Every document-returning engine function as data: name, call shape and
// address, so that callers can build their tables from the one function list
// instead of spelling out each function again.
//
// Kept apart from video_control.h because taking the addresses makes every
// user of this table link against the engine library.
#ifndef LOCALSERVICE_VC_FUNCTION_TABLE_H
#define LOCALSERVICE_VC_FUNCTION_TABLE_H

#include "video_control.h"

#include <cstring>

namespace vc {

enum class Shape { RenderRequest, Request, Render, NoArgument };

using RenderRequestFunction = QJsonDocument* (*)(QWidget* render, const QJsonDocument* request);
using RequestFunction = QJsonDocument* (*)(const QJsonDocument* request);
using RenderFunction = QJsonDocument* (*)(QWidget* render);
using NoArgumentFunction = QJsonDocument* (*)();

// Exactly the pointer that matches shape is set; the others are null.
struct Function {
    const char* name;
    Shape shape;
    RenderRequestFunction renderRequest;
    RequestFunction request;
    RenderFunction render;
    NoArgumentFunction noArgument;
};

inline const Function functions[] = {
#define VC_FN_RENDER_REQUEST(fn) {#fn, Shape::RenderRequest, &fn, nullptr, nullptr, nullptr},
#define VC_FN_REQUEST(fn) {#fn, Shape::Request, nullptr, &fn, nullptr, nullptr},
#define VC_FN_RENDER(fn) {#fn, Shape::Render, nullptr, nullptr, &fn, nullptr},
#define VC_FN_NONE(fn) {#fn, Shape::NoArgument, nullptr, nullptr, nullptr, &fn},
#include "vc_functions.def"
};

static_assert(sizeof(functions) / sizeof(functions[0]) == documentFunctionCount,
              "the table and the counts come from the same list");

// The entry named name ("VC_Play"), or null.
inline const Function* findFunction(const char* name)
{
    for (const Function& f : functions) {
        if (std::strcmp(f.name, name) == 0)
            return &f;
    }
    return nullptr;
}

} // namespace vc

#endif // LOCALSERVICE_VC_FUNCTION_TABLE_H
