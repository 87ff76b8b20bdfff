// The palette's own behaviour: the filter that follows the input until the
// user picks one, wrapping selection, running an item, and closing.
import { Theme } from "@radix-ui/themes";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, test, vi } from "vitest";

import { translate } from "../../models/preferences/translations";

vi.mock("../../models/preferences/I18nProvider", () => ({
  useI18n: () => ({ language: "en", t: (key: string) => translate("en", key), setLanguage: async () => {} }),
}));
vi.mock("../../models/preferences/PreferencesProvider", () => ({
  usePreferences: () => ({ resolvedTheme: "light", setTheme: async () => {} }),
}));
const opened = vi.hoisted(() => ({ settings: 0 }));
vi.mock("../../platform/windows", () => ({
  createSettingWindow: async () => {
    opened.settings += 1;
  },
}));

const { CommandPalette } = await import("./CommandPalette");
const { usePaletteStore } = await import("./paletteStore");
const { useDialogStore } = await import("../../platform/dialogStore");

afterEach(() => {
  cleanup();
  act(() => usePaletteStore.getState().setOpen(false));
});

function open() {
  render(
    <Theme>
      <CommandPalette binding="CmdOrCtrl+K" />
    </Theme>,
  );
  act(() => usePaletteStore.getState().setOpen(true));
  return screen.getByTestId("command-palette-input") as HTMLInputElement;
}

const items = () => screen.queryAllByRole("option").map((item) => item.getAttribute("data-command-id"));
const selected = () =>
  screen
    .getAllByRole("option")
    .find((item) => item.getAttribute("aria-selected") === "true")
    ?.getAttribute("data-command-id");
const pressed = (name: string) => screen.getByRole("button", { name }).getAttribute("aria-pressed");

describe("the command palette", () => {
  test("the filter follows the input until a filter is chosen, and closing forgets it", () => {
    const input = open();
    expect(pressed("All")).toBe("true");
    // A browser tab: the Electron entry, which picks a local application, is not offered.
    expect(items()).toHaveLength(26);
    fireEvent.change(input, { target: { value: "curl https://a.test/" } });
    expect(pressed("Recommended")).toBe("true");
    expect(items()).toEqual(["send-request", "tool-code-snippet"]);
    fireEvent.click(screen.getByRole("button", { name: "Rules" }));
    fireEvent.change(input, { target: { value: "" } });
    expect(pressed("Rules")).toBe("true");
    expect(items()).toEqual(["forward-rules", "bypass-rules", "dns-rules", "downstream-rules"]);
    fireEvent.change(input, { target: { value: "zzqqxx" } });
    expect(screen.getByText("No matching commands")).toBeTruthy();
    fireEvent.keyDown(input, { key: "Escape" });
    expect(usePaletteStore.getState().open).toBe(false);
    act(() => usePaletteStore.getState().setOpen(true));
    expect((screen.getByTestId("command-palette-input") as HTMLInputElement).value).toBe("");
    expect(pressed("All")).toBe("true");
  });

  test("arrows wrap at both ends; Enter closes and runs with the query's input", () => {
    const input = open();
    fireEvent.change(input, { target: { value: "curl -X PUT https://a.test/x -d 'y'" } });
    const [first, second] = items();
    expect([first, second].sort()).toEqual(["send-request", "tool-code-snippet"]);
    expect(selected()).toBe(first);
    fireEvent.keyDown(input, { key: "ArrowUp" });
    expect(selected()).toBe(second);
    fireEvent.keyDown(input, { key: "ArrowDown" });
    expect(selected()).toBe(first);
    if (first !== "send-request") fireEvent.keyDown(input, { key: "ArrowDown" });
    expect(selected()).toBe("send-request");
    fireEvent.keyDown(input, { key: "Enter" });
    expect(usePaletteStore.getState().open).toBe(false);
    expect(useDialogStore.getState().sendRequest).toEqual({
      draft: { method: "PUT", url: "https://a.test/x", headers: {}, body: "y" },
    });
    act(() => useDialogStore.getState().closeSendRequest());
  });

  test("设置 ranks the settings first and opens the settings window", () => {
    const input = open();
    fireEvent.change(input, { target: { value: "设置" } });
    expect(items()[0]).toBe("settings");
    fireEvent.keyDown(input, { key: "Enter" });
    expect(opened.settings).toBe(1);
  });

  test("the header shows the palette's binding", () => {
    open();
    expect(screen.getByText("Ctrl+K")).toBeTruthy();
  });
});
