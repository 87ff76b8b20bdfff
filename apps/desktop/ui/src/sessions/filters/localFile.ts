// The address an icon file of the program's caches (site icons, program
// icons) is shown through. Only a native front's web view has the shell's
// "asset:" scheme for local files; the interface server serves no local file
// to a plain browser, so there the glyphs stand in.
import { page } from "../../transport";

export function canShowLocalFiles(): boolean {
  return page.native;
}

export function localFileUrl(path: string | null | undefined): string | null {
  const value = typeof path === "string" ? path.trim() : "";
  if (value === "" || !canShowLocalFiles()) return null;
  return `asset://localhost/${encodeURIComponent(value)}`;
}
