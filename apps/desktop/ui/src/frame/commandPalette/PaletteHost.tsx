// The command palette as the toolbar holds it: its code (the registry, the
// paste detection, the ranking and the list) is a chunk of its own, fetched
// once the window has started and drawn from the first time it opens, so the
// window's first paint does not wait for it.
import { lazy, Suspense, useEffect, useState } from "react";

import { usePaletteStore } from "./paletteStore";

const PRELOAD_DELAY_MS = 1000;

const loadPalette = () => import("./CommandPalette");
const CommandPalette = lazy(() => loadPalette().then((module) => ({ default: module.CommandPalette })));

export function PaletteHost({ binding }: { binding: string }) {
  const open = usePaletteStore((state) => state.open);
  const [shown, setShown] = useState(open);
  if (open && !shown) setShown(true);

  useEffect(() => {
    const timer = setTimeout(() => {
      loadPalette().catch((error: unknown) => console.warn("The command palette did not load ahead:", error));
    }, PRELOAD_DELAY_MS);
    return () => clearTimeout(timer);
  }, []);

  if (!shown) return null;
  return (
    <Suspense fallback={null}>
      <CommandPalette binding={binding} />
    </Suspense>
  );
}
