import { afterEach, describe, expect, it, vi } from "vitest";

import {
  COLUMN_CONFIG_KEY,
  defaultColumns,
  layoutColumns,
  loadColumnConfig,
  mergeStoredColumns,
  moveColumn,
  persistColumns,
  withVisibility,
  withWidth,
} from "./sessionColumns";
import type { ColumnDef } from "./sessionColumns";

const keys = (columns: ColumnDef[]) => columns.map((column) => column.key);
const byKey = (columns: ColumnDef[], key: string) => columns.find((column) => column.key === key) as ColumnDef;

afterEach(() => {
  window.localStorage.clear();
  vi.restoreAllMocks();
});

describe("defaultColumns", () => {
  it("lists the sixteen columns in display order with their headers", () => {
    const columns = defaultColumns();
    expect(columns.map((column) => [column.key, column.label, column.visible])).toEqual([
      ["status", "状态", true],
      ["method", "方法", true],
      ["url", "网址", true],
      ["rules", "规则", false],
      ["process", "来源应用", true],
      ["targetAddr", "目标地址", true],
      ["type", "类型", true],
      ["size", "大小", true],
      ["duration", "耗时", true],
      ["time", "时间", true],
      ["clientIp", "设备IP", true],
      ["colors", "高亮", false],
      ["notes", "备注", false],
      ["domain", "域名", false],
      ["path", "路径", false],
      ["protocol", "协议", false],
    ]);
    expect(columns.filter((column) => column.required).map((column) => column.key)).toEqual(["status", "method"]);
    expect(byKey(columns, "path")).toMatchObject({ minWidth: 150, maxWidth: 600, flex: 3 });
    expect(byKey(columns, "path").width).toBeUndefined();
  });

  it("hands out copies", () => {
    defaultColumns()[0].label = "changed";
    expect(defaultColumns()[0].label).toBe("状态");
  });
});

describe("mergeStoredColumns", () => {
  it.each([
    ["nothing stored", null],
    ["empty text", ""],
    ["text that does not parse", "{not json"],
    ["a record instead of a list", '{"key":"url"}'],
    ["a list of non-records", '[1, null, "url"]'],
  ])("%s gives the defaults", (_name, text) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(mergeStoredColumns(text)).toEqual(defaultColumns());
  });

  it("logs a stored text that does not parse", () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    mergeStoredColumns("[{");
    expect(log).toHaveBeenCalledWith("加载列配置失败:", expect.anything());
  });

  it("drops unknown keys and appends missing columns in default order, as their defaults", () => {
    const stored = defaultColumns()
      .filter((column) => column.key !== "notes")
      .reverse();
    const text = JSON.stringify([{ key: "bogus", label: "x", visible: true }, ...stored]);
    const columns = mergeStoredColumns(text);
    expect(keys(columns)).toEqual([...keys(stored), "notes"]);
    expect(byKey(columns, "notes").visible).toBe(false);
    expect(columns).toHaveLength(16);
  });

  it("keeps a key stored twice once, at its first place", () => {
    const text = JSON.stringify([{ key: "url", visible: false }, { key: "status" }, { key: "url", visible: true }]);
    const columns = mergeStoredColumns(text);
    expect(keys(columns).slice(0, 2)).toEqual(["url", "status"]);
    expect(byKey(columns, "url").visible).toBe(false);
    expect(columns).toHaveLength(16);
  });

  it.each([
    ["above the maximum", { key: "url", width: 1000 }, 400],
    ["below the minimum", { key: "url", width: 10 }, 150],
    ["inside the bounds", { key: "url", width: 222 }, 222],
    ["not a number", { key: "url", width: "wide" }, 328],
    ["absent", { key: "url" }, 328],
    ["clamped into stored bounds", { key: "url", width: 900, maxWidth: 700 }, 700],
    ["default width clamped into stored bounds", { key: "size", minWidth: 90 }, 90],
  ])("a stored width %s", (_name, entry, width) => {
    expect(byKey(mergeStoredColumns(JSON.stringify([entry])), entry.key).width).toBe(width);
  });

  it("a stored numeric width ends the column's flex; without one the stored flex applies", () => {
    const columns = mergeStoredColumns(
      JSON.stringify([
        { key: "path", width: 300, flex: 3 },
        { key: "domain", flex: 5 },
      ]),
    );
    expect(byKey(columns, "path")).toMatchObject({ width: 300 });
    expect(byKey(columns, "path").flex).toBeUndefined();
    expect(byKey(columns, "domain").flex).toBe(5);
    expect(byKey(columns, "domain").width).toBeUndefined();
  });

  it("takes the stored visibility and label stays the default's", () => {
    const columns = mergeStoredColumns(
      JSON.stringify([
        { key: "rules", visible: true, label: "hacked" },
        { key: "url", visible: false },
      ]),
    );
    expect(byKey(columns, "rules")).toMatchObject({ visible: true, label: "规则" });
    expect(byKey(columns, "url").visible).toBe(false);
  });

  it("shows a required column a stored list hid", () => {
    expect(byKey(mergeStoredColumns(JSON.stringify([{ key: "status", visible: false }])), "status").visible).toBe(true);
  });
});

describe("the stored key", () => {
  it("round-trips through local storage", () => {
    const columns = withVisibility(withWidth(defaultColumns(), "url", 1000), "rules", true);
    persistColumns(columns);
    expect(JSON.parse(window.localStorage.getItem(COLUMN_CONFIG_KEY) ?? "null")).toEqual(columns);
    const loaded = loadColumnConfig();
    // A width dragged past the maximum comes back clamped at the next start.
    expect(byKey(loaded, "url").width).toBe(400);
    expect(byKey(loaded, "rules").visible).toBe(true);
  });

  it("logs a failed write and goes on", () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    expect(() => persistColumns(defaultColumns())).not.toThrow();
    expect(log).toHaveBeenCalledWith("保存列配置失败:", expect.any(Error));
  });
});

describe("layoutColumns", () => {
  it("gives the visible columns their widths and the table the container's width less 1 px", () => {
    const layout = layoutColumns(defaultColumns(), 2000);
    expect(layout.keys).toEqual([
      "status",
      "method",
      "url",
      "process",
      "targetAddr",
      "type",
      "size",
      "duration",
      "time",
      "clientIp",
    ]);
    expect(layout.widths).toEqual([60, 72, 328, 128, 120, 60, 73, 64, 100, 80]);
    expect(layout.tableWidth).toBe(1999);
  });

  it("is as wide as its columns when the container is narrower", () => {
    const layout = layoutColumns(defaultColumns(), 300);
    expect(layout.tableWidth).toBe(1085 - 1);
  });

  it("shares the left-over width among flex columns without a numeric width", () => {
    const columns = withVisibility(withVisibility(defaultColumns(), "domain", true), "path", true);
    const layout = layoutColumns(columns, 1585 + 500);
    // domain and path start at their minimum 150 each (sum 1385), the 700 px
    // left over split 2:3.
    expect(layout.widths[layout.keys.indexOf("domain")]).toBeCloseTo(150 + 280);
    expect(layout.widths[layout.keys.indexOf("path")]).toBeCloseTo(150 + 420);
    expect(layout.tableWidth).toBe(2085 - 1);
  });

  it("shares nothing when the container has no room left", () => {
    const columns = withVisibility(defaultColumns(), "path", true);
    const layout = layoutColumns(columns, 100);
    expect(layout.widths[layout.keys.indexOf("path")]).toBe(150);
  });
});

describe("resizing and ordering", () => {
  it("a drag follows the pointer above the maximum, never below the minimum, and ends the flex", () => {
    expect(byKey(withWidth(defaultColumns(), "url", 1000), "url")).toMatchObject({ width: 1000, flex: 0 });
    expect(byKey(withWidth(defaultColumns(), "url", 20), "url").width).toBe(150);
    expect(byKey(withWidth(defaultColumns(), "path", 20), "path").width).toBe(150);
  });

  it("a required column cannot be hidden", () => {
    expect(byKey(withVisibility(defaultColumns(), "method", false), "method").visible).toBe(true);
    expect(byKey(withVisibility(defaultColumns(), "url", false), "url").visible).toBe(false);
  });

  it.each([
    [0, 2, ["method", "url", "status"]],
    [2, 0, ["url", "status", "method"]],
    [1, 99, ["status", "url", "rules"]],
  ])("moves the entry at %i to %i", (from, to, head) => {
    const moved = moveColumn(defaultColumns(), from, to);
    expect(keys(moved).slice(0, 3)).toEqual(head);
    expect(moved).toHaveLength(16);
  });
});
