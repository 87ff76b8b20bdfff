import { useState } from "react";

// Whether `open` was ever true while the component was mounted: a dialog that
// was never opened renders nothing of its own, and one that was stays
// rendered, so that it closes with its animation.
export function useOpenedOnce(open: boolean): boolean {
  const [opened, setOpened] = useState(open);
  if (open && !opened) setOpened(true);
  return opened || open;
}
