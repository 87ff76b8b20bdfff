// Site icons, asked of the backend at most once per domain for the window's
// life: the answers (a file path, or null for none) and the requests still in
// flight, both per domain.
import { commands, run } from "../../platform/commands";
import type { Result } from "../../platform/bindings";

export type FaviconFetcher = (domain: string) => Promise<Result<string | null, string>>;

export function createFaviconCache(fetcher: FaviconFetcher) {
  const answers = new Map<string, string | null>();
  const inFlight = new Map<string, Promise<string | null>>();

  function settle(domain: string, path: string | null): string | null {
    answers.set(domain, path);
    inFlight.delete(domain);
    return path;
  }

  return {
    // The cached answer: a path, null for no icon, undefined when not known yet.
    peek(domain: string): string | null | undefined {
      return answers.get(domain.trim());
    },
    // The icon's path, or null; joins a request already in flight.
    get(domainText: string): Promise<string | null> {
      const domain = domainText.trim();
      if (domain === "") return Promise.resolve(null);
      if (answers.has(domain)) return Promise.resolve(answers.get(domain) ?? null);
      const pending = inFlight.get(domain);
      if (pending) return pending;
      // A domain whose icon could not be had counts as one without.
      const request = run(fetcher(domain), { fallback: "读取站点图标失败", log: false, report: "console" }).then(
        (path) => settle(domain, typeof path === "string" && path.trim() !== "" ? path : null),
      );
      inFlight.set(domain, request);
      return request;
    },
    // An icon file that would not load counts as none from now on.
    markMissing(domain: string): void {
      answers.set(domain.trim(), null);
    },
  };
}

export type FaviconCache = ReturnType<typeof createFaviconCache>;

export const faviconCache: FaviconCache = createFaviconCache((domain) => commands.getDomainFavicon(domain));
