#!/usr/bin/env python3
"""Reads the program's accessibility tree through AT-SPI (pyatspi), the way a screen reader
does, and prints it as JSON: the sidebar's page tabs, then for each page (opened by the tab's
own press action) every showing object under the window.

Usage: a11y_walk.py PID [CHECK_NAME]   (in the environment of the program's session bus)
With CHECK_NAME, the last page's first check box of that name is then toggled through its
own action, as a screen reader's user does ("toggled": the action's name and its answer).
Exit codes: 0 done, 1 the program or its window was not found, 77 pyatspi is missing.
"""
import json
import sys
import time

try:
    import pyatspi
except ImportError:
    print("pyatspi is not installed", file=sys.stderr)
    sys.exit(77)

# A table or list shows many rows alike: the first ones tell as much.
MAX_CHILDREN = 40


def find_window(pid, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            try:
                if app is None or app.get_process_id() != pid:
                    continue
                for window in app:
                    if window is not None and window.getRole() == pyatspi.ROLE_FRAME \
                            and window.name == "Tolvane Antivirus":
                        return window
            except Exception:  # an application going away mid-walk
                continue
        time.sleep(0.5)
    return None


def node(obj, depth, path):
    states = obj.getState()
    entry = {"depth": depth, "path": path, "role": obj.getRoleName(), "name": obj.name or "",
             "focusable": states.contains(pyatspi.STATE_FOCUSABLE),
             "showing": states.contains(pyatspi.STATE_SHOWING),
             "selected": states.contains(pyatspi.STATE_SELECTED),
             "selectable": states.contains(pyatspi.STATE_SELECTABLE),
             "children": obj.childCount}
    try:
        text = obj.queryText()
        entry["text"] = text.getText(0, -1)
    except NotImplementedError:
        pass
    try:
        entry["value"] = obj.queryValue().currentValue
    except NotImplementedError:
        pass
    labels = []
    for relation in obj.getRelationSet():
        if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY:
            labels += [relation.getTarget(i).name for i in range(relation.getNTargets())]
    entry["labelled_by"] = labels
    if obj.getRole() == pyatspi.ROLE_COMBO_BOX:
        # The choices, shown or not: a drop-down must not be named after one of them.
        entry["choices"] = [item.name for child in obj if child is not None
                            for item in list(child)[:MAX_CHILDREN] if item is not None]
    try:
        entry["actions"] = [obj.queryAction().getName(i) for i in range(obj.queryAction().nActions)]
    except NotImplementedError:
        entry["actions"] = []
    return entry


def walk(obj, depth=0, path="", out=None, group=""):
    """Every showing object, each with the title of the group (panel) it stands in."""
    out = [] if out is None else out
    entry = node(obj, depth, path)
    if depth and not entry["showing"]:
        return out
    entry["group"] = group
    out.append(entry)
    if entry["role"] == "panel" and entry["name"]:
        group = entry["name"]
    for i in range(min(obj.childCount, MAX_CHILDREN)):
        child = obj.getChildAtIndex(i)
        if child is not None:
            walk(child, depth + 1, f"{path}/{entry['role']}[{i}]", out, group)
    return out


def page_tabs(window):
    found = []
    def visit(obj):
        if obj.getRole() == pyatspi.ROLE_PAGE_TAB:
            found.append(obj)
            return
        for i in range(obj.childCount):
            child = obj.getChildAtIndex(i)
            if child is not None:
                visit(child)
    visit(window)
    return found


def toggle_check_box(window, name):
    found = []
    def visit(obj):
        if found:
            return
        if obj.getRole() == pyatspi.ROLE_CHECK_BOX and obj.name == name:
            found.append(obj)
            return
        for i in range(min(obj.childCount, MAX_CHILDREN)):
            child = obj.getChildAtIndex(i)
            if child is not None:
                visit(child)
    visit(window)
    if not found:
        return None
    action = found[0].queryAction()
    names = [action.getName(k) for k in range(action.nActions)]
    index = next((k for k, n in enumerate(names) if n.lower() == "toggle"), 0)
    return {"action": names[index] if names else "", "done": bool(action.doAction(index))}


def main():
    pid = int(sys.argv[1])
    window = find_window(pid)
    if window is None:
        print(f"no window of process {pid} in the accessibility tree", file=sys.stderr)
        return 1
    result = {"tabs": [], "pages": [], "start": walk(window)}
    tabs = page_tabs(window)
    result["tabs"] = [node(tab, 0, "") | {"parent_role": tab.parent.getRoleName()} for tab in tabs]
    for i, tab in enumerate(tabs):
        action = tab.queryAction()
        names = [action.getName(k) for k in range(action.nActions)]
        action.doAction(names.index("press") if "press" in names else 0)
        deadline = time.monotonic() + 10
        while not tab.getState().contains(pyatspi.STATE_SELECTED) and time.monotonic() < deadline:
            time.sleep(0.1)
        time.sleep(0.5)  # the page is built when first opened
        result["pages"].append({"tab": tab.name, "selected": tab.getState().contains(pyatspi.STATE_SELECTED),
                                "selected_tabs": [t.name for t in tabs
                                                  if t.getState().contains(pyatspi.STATE_SELECTED)],
                                "nodes": walk(window)})
    if len(sys.argv) > 2:
        result["toggled"] = toggle_check_box(window, sys.argv[2])
    json.dump(result, sys.stdout, ensure_ascii=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
