#pragma once
// A stand-in engine for the edit path: opens every file as a session of two
// sheets (and as a source session of the same sheets for "open"), applies
// batches onto an undo journal of its own, and logs each
// request line. A cell value of "refuse" makes it refuse the batch, "exit"
// makes it exit before answering, "no-journal" applies without pushing
// onto the journal, "garbled" answers a result that is no apply result,
// "drop-registry" renames the registry's workbook table in `database` before
// applying, so that what follows the apply cannot read the registry.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ombrix::spreadsheet_host::test {

inline std::filesystem::path write_stand_in_engine(const std::filesystem::path& folder,
                                                   const std::filesystem::path& database = {}) {
  const auto script = folder / "stand-in-engine.py";
  const auto log = folder / "engine-requests.log";
  std::ofstream out(script);
  out << "#!/usr/bin/python3\n"
      << "import json, sqlite3, sys\n"
      << "DATABASE = " << nlohmann::json(database.string()).dump() << "\n"
      << "LOG = " << nlohmann::json(log.string()).dump() << "\n"
      << R"py(
sessions = {}
count = 0
sources = 0
def answer(rid, result=None, error=None):
    line = {"version": 1, "requestId": rid, "ok": error is None}
    if error is None:
        line["result"] = result
    else:
        line["error"] = {"code": error, "message": error}
    sys.stdout.write(json.dumps(line, ensure_ascii=False) + "\n")
    sys.stdout.flush()
def flags(s):
    return {"revision": s["revision"], "canUndo": len(s["done"]) > 0, "canRedo": len(s["undone"]) > 0}
def step(s, action):
    source, target = (s["done"], s["undone"]) if action == "undo" else (s["undone"], s["done"])
    if source:
        target.append(source.pop())
        s["revision"] += 1
for raw in sys.stdin:
    raw = raw.strip()
    if not raw:
        continue
    with open(LOG, "a", encoding="utf-8") as log:
        log.write(raw + "\n")
    req = json.loads(raw)
    rid, cmd = req["requestId"], req["command"]
    if cmd == "engine_open":
        count += 1
        sid = "s-%d" % count
        sessions[sid] = {"revision": 0, "done": [], "undone": []}
        answer(rid, {"sessionId": sid, "revision": 0, "canUndo": False, "canRedo": False,
                     "sheets": [{"id": "sheet-1", "name": "Sheet1", "index": 0},
                                {"id": "sheet-2", "name": "Sheet2", "index": 1}]})
    elif cmd == "engine_apply":
        s = sessions.get(req.get("sessionId"))
        if s is None:
            answer(rid, error="session_stale")
            continue
        ops = req["operations"]
        values = [op.get("value") for op in ops]
        if "refuse" in values:
            answer(rid, error="invalid_request")
            continue
        if "exit" in values:
            sys.exit(3)
        if "drop-registry" in values:
            with sqlite3.connect(DATABASE) as db:
                db.execute("ALTER TABLE workbooks RENAME TO workbooks_gone")
        if "garbled" in values:
            answer(rid, {"unexpected": True})
            continue
        if len(ops) == 1 and ops[0]["type"] in ("history.undo", "history.redo"):
            step(s, ops[0]["type"].split(".")[1])
            pushed = False
        else:
            pushed = "no-journal" not in values
            if pushed:
                s["done"].append(ops)
                s["undone"].clear()
            s["revision"] += 1
        result = flags(s)
        result.update({"affectedCells": len(ops), "appliedOperations": len(ops), "journalPushed": pushed})
        answer(rid, result)
    elif cmd == "engine_history":
        s = sessions.get(req.get("sessionId"))
        if s is None:
            answer(rid, error="session_stale")
            continue
        step(s, req["action"])
        answer(rid, flags(s))
    elif cmd == "engine_close":
        sessions.pop(req.get("sessionId"), None)
        answer(rid, {})
    elif cmd == "open":
        sources += 1
        answer(rid, {"sessionId": "src-%d" % sources,
                     "sheets": [{"id": "sheet-1", "name": "Sheet1", "index": 0},
                                {"id": "sheet-2", "name": "Sheet2", "index": 1}]})
    elif cmd == "close":
        answer(rid, {})
    else:
        answer(rid, error="unsupported_method")
)py";
  out.close();
  ::chmod(script.c_str(), 0700);
  return script;
}

// The request lines the stand-in received, parsed, in order.
inline std::vector<nlohmann::json> stand_in_requests(const std::filesystem::path& folder) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(folder / "engine-requests.log");
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

inline std::vector<nlohmann::json> stand_in_requests_of(const std::filesystem::path& folder, std::string_view command) {
  std::vector<nlohmann::json> picked;
  for (auto& line : stand_in_requests(folder))
    if (line["command"] == command) picked.push_back(std::move(line));
  return picked;
}

}  // namespace ombrix::spreadsheet_host::test
