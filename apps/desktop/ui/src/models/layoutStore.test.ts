import { describe, expect, test } from "vitest";

import { LAYOUT_DEFAULTS, LAYOUT_STORAGE_KEY, mergeStoredLayout } from "./layoutStore";

describe("the stored layout", () => {
  test.each([
    [
      { leftSidebarVisible: false, detailPlacement: "right" },
      { leftSidebarVisible: false, detailPlacement: "right" },
    ],
    [{ leftSidebarVisible: "no", detailPlacement: "left" }, LAYOUT_DEFAULTS],
    [null, LAYOUT_DEFAULTS],
    ["garbage", LAYOUT_DEFAULTS],
    [{ detailPlacement: "right" }, { leftSidebarVisible: true, detailPlacement: "right" }],
  ])("%j gives %j", (stored, expected) => {
    expect(mergeStoredLayout(stored, { ...LAYOUT_DEFAULTS })).toEqual(expected);
  });

  test("a corrupt or foreign record in local storage gives the defaults, and a change is written back", async () => {
    window.localStorage.setItem(LAYOUT_STORAGE_KEY, "{not json");
    const { useLayoutStore } = await import("./layoutStore");
    await useLayoutStore.persist.rehydrate();
    expect(useLayoutStore.getState().leftSidebarVisible).toBe(true);

    window.localStorage.setItem(
      LAYOUT_STORAGE_KEY,
      JSON.stringify({ state: { leftSidebarVisible: false }, version: 7 }),
    );
    await useLayoutStore.persist.rehydrate();
    expect(useLayoutStore.getState().leftSidebarVisible).toBe(true);

    useLayoutStore.getState().toggleLeftSidebarVisible();
    expect(JSON.parse(window.localStorage.getItem(LAYOUT_STORAGE_KEY) ?? "{}")).toEqual({
      state: { leftSidebarVisible: false, detailPlacement: "bottom" },
      version: 1,
    });
  });
});
