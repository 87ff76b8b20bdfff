// The settings window's preferences against the real program: the language,
// the appearance across two windows, the shortcuts, and all of them kept
// through a restart of the program.
import { describe, expect, test } from "vitest";
import type { Page } from "playwright-core";

import { eventually } from "./harness";
import {
  browser,
  expectClean,
  openSettings,
  preferences,
  startSettingsProgram,
  STORED,
  toasts,
  vantrel,
} from "./settings-harness";
import type { Window } from "./settings-harness";

startSettingsProgram();

// One option of the Appearance tab, by its group's title.
function choice(page: Page, group: string, name: string) {
  return page.getByRole("radiogroup", { name: group }).getByRole("radio", { name, exact: true });
}

const CHOSEN: [string, string][] = [
  ["Interface Theme", "Dark"],
  ["Theme Color", "Jade"],
  ["Font Size", "large"],
  ["Corner Radius", "full"],
];

async function chooseLanguage(page: Page, current: string, name: string): Promise<void> {
  await page.getByRole("combobox", { name: current }).click();
  await page.getByRole("option", { name }).click();
}

describe("preferences", () => {
  test("choosing Chinese renames the tabs and the window title", async () => {
    const context = await browser.newContext();
    const settings = await openSettings(context);
    const { page } = settings;
    await expect
      .poll(() => page.getByRole("tab").allInnerTexts())
      .toEqual(["General", "Appearance", "Shortcuts", "Advanced"]);
    await expect.poll(() => page.title()).toBe("General");
    await page.getByRole("tab", { name: "Appearance" }).click();
    await expect.poll(() => page.title()).toBe("Appearance");
    await chooseLanguage(page, "Language", "中文");
    await expect.poll(() => page.getByRole("tab").allInnerTexts()).toEqual(["常规", "外观", "快捷键", "高级"]);
    await expect.poll(() => page.title()).toBe("外观");
    await page.getByText("界面语言").waitFor();
    await page.getByRole("tab", { name: "常规" }).click();
    await expect.poll(() => page.title()).toBe("常规");
    await expect.poll(() => preferences()["appearance.language"], STORED).toBe("zh");

    await page.getByRole("tab", { name: "外观" }).click();
    await chooseLanguage(page, "界面语言", "English");
    await expect.poll(() => page.title()).toBe("Appearance");
    await expect.poll(() => preferences()["appearance.language"], STORED).toBe("en");
    expectClean(settings);
    await context.close();
  });

  test("two windows changing the same preference converge", async () => {
    const context = await browser.newContext();
    const first = await openSettings(context, "settings");
    const second = await openSettings(context, "main");
    for (const { page } of [first, second]) await page.getByRole("tab", { name: "Appearance" }).click();
    const themeIs = (window: Window, name: string) =>
      window.page.getByRole("radio", { name }).getAttribute("aria-checked");
    const rootIsDark = (window: Window) =>
      window.page.evaluate(() => document.documentElement.classList.contains("dark"));

    await first.page.getByRole("radio", { name: "Dark" }).click();
    await expect.poll(() => themeIs(second, "Dark")).toBe("true");
    await expect.poll(() => rootIsDark(second)).toBe(true);
    await second.page.getByRole("radio", { name: "Light" }).click();
    await expect.poll(() => themeIs(first, "Light")).toBe("true");
    await expect.poll(() => rootIsDark(first)).toBe(false);

    await second.page.getByRole("radio", { name: "Teal" }).click();
    await expect.poll(() => first.page.getByRole("radio", { name: "Teal" }).getAttribute("aria-checked")).toBe("true");
    await first.page.getByRole("radio", { name: "Crimson" }).click();
    await expect
      .poll(() => second.page.getByRole("radio", { name: "Crimson" }).getAttribute("aria-checked"))
      .toBe("true");
    expect(await second.page.getByRole("radio", { name: "Teal" }).getAttribute("aria-checked")).toBe("false");

    await eventually(async () => preferences()["appearance.accentColor"] === "crimson", "the accent colour saved");
    expect(preferences()["appearance.theme"]).toBe("light");
    await first.page.getByRole("radio", { name: "Follow System" }).click();
    await expect.poll(() => themeIs(second, "Follow System")).toBe("true");
    expectClean(first, second);
    await context.close();
  });

  test("a shortcut is recorded in the capture phase, a taken one is refused, and reset restores the defaults", async () => {
    const context = await browser.newContext();
    const settings = await openSettings(context);
    const { page } = settings;
    await page.getByRole("tab", { name: "Shortcuts" }).click();
    await page.getByText("Shortcut overview").waitFor();
    await page.getByText("Shortcuts only work while an Vantrel window is focused.").waitFor();
    const row = (id: string) => page.locator(`[data-shortcut="${id}"]`);
    await row("openSettings").getByText("Default: Ctrl+,").waitFor();
    expect(await row("openSettings").getByTestId("shortcut-binding").textContent()).toBe("Ctrl+,");

    // A key press the page would otherwise act on never reaches it while recording.
    await page.evaluate(() => {
      (window as unknown as { __seen: number }).__seen = 0;
      document.addEventListener("keydown", () => {
        (window as unknown as { __seen: number }).__seen += 1;
      });
    });
    await row("openSettings").getByRole("button", { name: "Record" }).click();
    await page
      .getByTestId("shortcut-recording")
      .getByText("Press a new key combination, or press Escape to cancel.")
      .waitFor();
    await row("openSettings").getByRole("button", { name: "Cancel" }).waitFor();
    await page.keyboard.press("Shift");
    await page.keyboard.press("Control+Shift+P");
    await expect.poll(() => row("openSettings").getByTestId("shortcut-binding").textContent()).toBe("Ctrl+Shift+P");
    await page.getByTestId("shortcut-recording").waitFor({ state: "detached" });
    expect(await page.evaluate(() => (window as unknown as { __seen: number }).__seen)).toBe(0);
    await eventually(async () => preferences()["shortcuts.openSettings"] === "Ctrl+Shift+P", "the binding saved");
    await expect.poll(() => preferences()["shortcuts.openCommandPalette"], STORED).toBe("CmdOrCtrl+K");

    // Taken by another: refused, and recording goes on until Escape.
    await row("sendRequest").getByRole("button", { name: "Record" }).click();
    await row("sendRequest").getByRole("button", { name: "Cancel" }).waitFor();
    await page.keyboard.press("Control+Shift+P");
    await toasts(page, "This shortcut is already in use.").waitFor();
    await page.getByTestId("shortcut-recording").waitFor();
    await page.keyboard.press("Escape");
    await page.getByTestId("shortcut-recording").waitFor({ state: "detached" });
    expect(await row("sendRequest").getByTestId("shortcut-binding").textContent()).toBe("Ctrl+I");
    await expect.poll(() => preferences()["shortcuts.sendRequest"], STORED).toBe("CmdOrCtrl+I");

    await row("openSettings").getByRole("button", { name: "Reset" }).click();
    await expect.poll(() => row("openSettings").getByTestId("shortcut-binding").textContent()).toBe("Ctrl+,");
    await row("openDnsRules").getByRole("button", { name: "Record" }).click();
    await row("openDnsRules").getByRole("button", { name: "Cancel" }).waitFor();
    await page.keyboard.press("Alt+D");
    await expect.poll(() => row("openDnsRules").getByTestId("shortcut-binding").textContent()).toBe("Alt+D");
    await page.getByRole("button", { name: "Reset all" }).click();
    await expect.poll(() => row("openDnsRules").getByTestId("shortcut-binding").textContent()).toBe("Ctrl+D");
    await eventually(async () => preferences()["shortcuts.openDnsRules"] === "CmdOrCtrl+D", "the defaults saved");
    expectClean(settings);
    await context.close();
  });
});

describe("keys that type text", () => {
  test("a letter, a digit or the space bar alone, or with Shift, is refused and recording goes on", async () => {
    const context = await browser.newContext();
    const settings = await openSettings(context);
    const { page } = settings;
    await page.getByRole("tab", { name: "Shortcuts" }).click();
    const row = page.locator('[data-shortcut="sendRequest"]');
    await row.getByRole("button", { name: "Record" }).click();
    await row.getByRole("button", { name: "Cancel" }).waitFor();
    const message = "Letters, digits and the space bar need Ctrl, Alt or Cmd.";
    // Every refusal shown, counted as it comes: toasts go after a while.
    await page.evaluate((text) => {
      const seen = window as unknown as { refusals: number };
      seen.refusals = 0;
      new MutationObserver((records) => {
        for (const record of records) {
          for (const node of record.addedNodes) {
            if (!(node instanceof HTMLElement)) continue;
            // The first toast comes inside a new list element.
            const toasts = node.matches("[data-sonner-toast]")
              ? [node]
              : [...node.querySelectorAll("[data-sonner-toast]")];
            seen.refusals += toasts.filter((toast) => toast.textContent?.includes(text)).length;
          }
        }
      }).observe(document.body, { childList: true, subtree: true });
    }, message);
    const refusals = () => page.evaluate(() => (window as unknown as { refusals: number }).refusals);
    for (const [i, key] of ["r", "Shift+R", "7", "Space"].entries()) {
      await page.keyboard.press(key);
      await expect.poll(refusals).toBe(i + 1);
      await page.getByTestId("shortcut-recording").waitFor();
    }
    // Nothing of it was stored.
    expect(preferences()["shortcuts.sendRequest"] ?? "CmdOrCtrl+I").toBe("CmdOrCtrl+I");
    // With Alt the same letter is a shortcut.
    await page.keyboard.press("Alt+R");
    await expect.poll(() => row.getByTestId("shortcut-binding").textContent()).toBe("Alt+R");
    await eventually(async () => preferences()["shortcuts.sendRequest"] === "Alt+R", "the binding saved");
    await row.getByRole("button", { name: "Reset" }).click();
    await eventually(async () => preferences()["shortcuts.sendRequest"] === "CmdOrCtrl+I", "the default saved");
    expectClean(settings);
    await context.close();
  });
});

describe("a restart", () => {
  test("preferences survive a restart of the program", async () => {
    let context = await browser.newContext();
    let settings = await openSettings(context);
    let { page } = settings;
    await page.getByRole("tab", { name: "Appearance" }).click();
    for (const [group, name] of CHOSEN) await choice(page, group, name).click();
    await page.getByRole("tab", { name: "Shortcuts" }).click();
    await page.locator('[data-shortcut="importRequest"]').getByRole("button", { name: "Record" }).click();
    // Keys pressed before the row listens would be lost on a loaded machine.
    await page.locator('[data-shortcut="importRequest"]').getByRole("button", { name: "Cancel" }).waitFor();
    await page.keyboard.press("Control+Alt+O");
    await expect
      .poll(() => page.locator('[data-shortcut="importRequest"]').getByTestId("shortcut-binding").textContent())
      .toBe("Ctrl+Alt+O");
    await page.getByRole("tab", { name: "Advanced" }).click();
    const exit = page.getByRole("switch", { name: "Skip exit confirmation" });
    await expect.poll(() => exit.isEnabled()).toBe(true);
    await exit.click();
    await eventually(async () => {
      const stored = preferences();
      return (
        stored["behavior.skipExitConfirm"] === true &&
        stored["appearance.radius"] === "full" &&
        stored["shortcuts.importRequest"] === "Ctrl+Alt+O"
      );
    }, "the preferences saved");
    expectClean(settings);
    await context.close();

    await vantrel.stop();
    await vantrel.launch();

    context = await browser.newContext();
    settings = await openSettings(context);
    page = settings.page;
    await expect.poll(() => page.evaluate(() => document.documentElement.classList.contains("dark"))).toBe(true);
    await page.getByRole("tab", { name: "Appearance" }).click();
    for (const [group, name] of CHOSEN) {
      await expect.poll(() => choice(page, group, name).getAttribute("aria-checked")).toBe("true");
    }
    await page.getByRole("tab", { name: "Shortcuts" }).click();
    await expect
      .poll(() => page.locator('[data-shortcut="importRequest"]').getByTestId("shortcut-binding").textContent())
      .toBe("Ctrl+Alt+O");
    await page.getByRole("tab", { name: "Advanced" }).click();
    await expect
      .poll(() => page.getByRole("switch", { name: "Skip exit confirmation" }).getAttribute("aria-checked"))
      .toBe("true");
    expectClean(settings);
    await context.close();
  });
});
