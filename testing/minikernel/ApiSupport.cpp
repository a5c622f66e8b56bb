// What a local API call needs: objects saved in the user's local object
// store (Put and Get of LocalObject["name"]), CloudGet (this kernel has no
// cloud), and APIFunction[params, fun] applied to an association of the
// call's arguments.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "Evaluator.h"
#include "ScriptSupport.h"

namespace mk {

namespace {

constexpr size_t kMaxObjectFile = size_t{64} << 20;

// The store: one file per object, named as the object, holding the saved
// expressions in input form, one to a line.
std::string objectFolder() {
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr && home[0] != '\0' ? home : "/") + "/.KorvaneKernel/LocalObjects";
}

// The file of LocalObject["name"], or "" for a name that is no plain file
// name in the store.
std::string objectPath(const ExprPtr& object) {
    if (!object->hasHead("System`LocalObject") || object->args.size() != 1 || !object->args[0]->isString())
        return {};
    const std::string& name = object->args[0]->text;
    if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string("/\0", 2)) != std::string::npos)
        return {};
    return objectFolder() + "/" + name;
}

bool makeFolders(const std::string& path) {
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        std::string prefix = path.substr(0, slash);
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) return true;
    }
}

// Get[LocalObject[name]]: evaluates what was saved; the last value.
ExprPtr getObject(Evaluator& ev, const ExprPtr& e) {
    if (e->args.size() != 1 || !e->args[0]->hasHead("System`LocalObject")) return nullptr;
    std::string path = objectPath(e->args[0]), text;
    if (path.empty() || !readWholeFile(path, text, kMaxObjectFile)) {
        ev.message("System`Get", "noopen", {e->args[0]});
        return symFailed();
    }
    return ev.evaluateText(text);
}

// Put[expr..., LocalObject[name]]: saves the expressions, replacing what the
// object held.
ExprPtr putObject(Evaluator& ev, const ExprPtr& e) {
    if (e->args.empty() || !e->args.back()->hasHead("System`LocalObject")) return nullptr;
    std::string path = objectPath(e->args.back());
    std::string text;
    for (size_t i = 0; i + 1 < e->args.size(); ++i) text += toInputForm(e->args[i]) + "\n";
    int fd = -1;
    if (!path.empty() && makeFolders(objectFolder()))
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        ev.message("System`Put", "noopen", {e->args.back()});
        return symFailed();
    }
    writeAll(fd, text);
    ::close(fd);
    return symNull();
}

// One parameter of an APIFunction: "name" (a string) or "name" -> "Type".
bool parameterSpec(const ExprPtr& spec, ExprPtr& name, ExprPtr& type) {
    if (spec->isString()) {
        name = spec;
        type = mkString("String");
        return true;
    }
    if (!spec->hasHead("System`Rule") || spec->args.size() != 2 || !spec->args[0]->isString() ||
        !spec->args[1]->isString())
        return false;
    name = spec->args[0];
    type = spec->args[1];
    return true;
}

// APIFunction[params, fun][<|"name" -> "text", ...|>]: every parameter's
// text read as its type, then fun applied to the association of the values.
ExprPtr callApiFunction(Evaluator& ev, const ExprPtr& e) {
    const Expr& api = *e->head;
    if (api.args.size() < 2 || e->args.size() != 1 || !e->args[0]->hasHead("System`Association")) return nullptr;
    const ExprPtr& params = api.args[0];
    std::vector<ExprPtr> specs = params->hasHead("System`List") ? params->args : std::vector<ExprPtr>{params};
    std::vector<ExprPtr> values;
    for (const auto& spec : specs) {
        ExprPtr name, type;
        if (!parameterSpec(spec, name, type)) {
            ev.message("System`APIFunction", "spec", {spec});
            return symFailed();
        }
        ExprPtr given = associationValue(*e->args[0], *name);
        if (!given) {
            ev.message("System`APIFunction", "miss", {name});
            return symFailed();
        }
        ExprPtr value = given;
        if (given->isString()) {
            value = ev.eval(mkNormal(mkCall("System`Interpreter", {type}), {given}));
            if (value->isSymbol("System`$Failed") || (value->head && value->head->hasHead("System`Interpreter"))) {
                ev.message("System`APIFunction", "nvld", {given, name, type});
                return symFailed();
            }
        }
        values.push_back(mkCall("System`Rule", {name, value}));
    }
    return ev.eval(mkNormal(api.args[1], {mkCall("System`Association", std::move(values))}));
}

}  // namespace

void registerApiSupport(Evaluator& ev) {
    ev.symbol("System`Get").messages["noopen"] = "Cannot open `1`.";
    ev.symbol("System`Put").messages["noopen"] = "Cannot open `1`.";
    ev.symbol("System`CloudGet").messages["nocloud"] = "This kernel has no cloud connection: `1` cannot be read.";
    ev.symbol("System`APIFunction").messages["spec"] = "`1` is not a parameter specification.";
    ev.symbol("System`APIFunction").messages["miss"] = "The parameter `1` has no value.";
    ev.symbol("System`APIFunction").messages["nvld"] = "`1` is not a valid value of the parameter `2` (`3`).";

    ev.defineBuiltin("System`LocalObject", [](Evaluator&, const ExprPtr&) -> ExprPtr { return nullptr; });
    ev.defineBuiltin("System`Get", getObject);
    ev.defineBuiltin("System`Put", putObject);
    ev.defineBuiltin("System`CloudGet", [](Evaluator& ev, const ExprPtr& e) -> ExprPtr {
        if (e->args.size() != 1) return nullptr;
        ev.message("System`CloudGet", "nocloud", {e->args[0]});
        return symFailed();
    });
    ev.defineBuiltin("System`APIFunction", [](Evaluator&, const ExprPtr&) -> ExprPtr { return nullptr; }, HoldAll);
    ev.defineBuiltin("System`APIFunction#sub", callApiFunction);
}

}  // namespace mk
