// What the session screen's browser tests read of the main window: rows by
// URL, the inspector's two sides, and the code editor's text.
import type { Locator, Page } from "playwright-core";

import { eventually } from "./harness";

// The headless program does not offer these shell plug-ins yet; the frame logs their absence.
export const SHELL_NOT_YET = [/Command plugin:(store|deep-link)\|\w+ not found/];

export function rowFor(page: Page, url: string): Locator {
  return page.locator('[role="row"][data-session-id]').filter({ has: page.getByText(url, { exact: true }) });
}

export function side(page: Page, name: "Request" | "Response"): Locator {
  return page.getByRole("region", { name });
}

// Clicks the row of `url` and waits for the inspector to show it.
export async function selectRow(page: Page, url: string): Promise<void> {
  const row = rowFor(page, url);
  await row.waitFor();
  await row.click();
  await page.locator(`[data-testid="session-inspector"][data-session-id]`).waitFor();
  // Off the table again: a hovered table holds the next new rows back.
  await page.mouse.move(0, 0);
}

// The code editor's visible text, blanks as typed: its line elements in the
// order they are drawn (the editor reuses them, so the page's order may
// differ), read once two reads agree (it draws a new text in steps).
export async function editorText(panel: Locator): Promise<string> {
  const lines = panel.locator(".view-lines");
  await lines.waitFor();
  let last: string | null = null;
  return eventually(async () => {
    const drawn = await lines.evaluate((element) =>
      Array.from(element.querySelectorAll<HTMLElement>(".view-line"))
        .map((line) => ({ top: Number.parseFloat(line.style.top) || 0, text: line.textContent ?? "" }))
        .sort((a, b) => a.top - b.top)
        .map((line) => line.text)
        .join("\n"),
    );
    const text = drawn.replace(/\u00a0/g, " ");
    const previous = last;
    last = text;
    return text.trim() === "" || text !== previous ? null : text;
  }, "the code editor's text");
}
