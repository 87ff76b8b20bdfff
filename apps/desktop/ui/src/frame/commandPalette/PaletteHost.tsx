// The command palette as the toolbar holds it. Its code (the registry, the
// paste detection, the ranking and the list) is a chunk of its own that starts
// loading with this module, beside the rest of the frame, as the session
// screen's does: the main script does not carry it, and it is in by the time
// the palette first opens.
import { Suspense, useState } from "react";

import { usePaletteStore } from "./paletteStore";
import { lazyPart } from "../../ui/lazyPart";

const palette = import("./CommandPalette");
// Not loaded (the connection dropped as the window started): the palette
// tries again when it first opens.
palette.catch((error: unknown) => console.warn("The command palette did not load:", error));
const CommandPalette = lazyPart(() =>
  palette.catch(() => import("./CommandPalette")).then((module) => ({ default: module.CommandPalette })),
);

export function PaletteHost({ binding }: { binding: string }) {
  const open = usePaletteStore((state) => state.open);
  const [shown, setShown] = useState(open);
  if (open && !shown) setShown(true);
  if (!shown) return null;
  return (
    <Suspense fallback={null}>
      <CommandPalette binding={binding} />
    </Suspense>
  );
}
