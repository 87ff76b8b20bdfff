// Shared set-up of the unit tests. The screens load their panels lazily; on a
// loaded two-core machine the first load of a chunk takes longer than the
// testing library's default second of waiting for what it shows.
import { configure } from "@testing-library/dom";

configure({ asyncUtilTimeout: 5000 });

// What the component kit's popups measure and scroll with, and jsdom lacks.
if (typeof Element !== "undefined") {
  globalThis.ResizeObserver ??= class {
    observe() {}
    unobserve() {}
    disconnect() {}
  } as unknown as typeof ResizeObserver;
  Element.prototype.scrollIntoView ??= () => undefined;
  Element.prototype.hasPointerCapture ??= () => false;
  Element.prototype.releasePointerCapture ??= () => undefined;
}
