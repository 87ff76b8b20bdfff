import { Toaster } from "sonner";

import { usePreferences } from "../models/preferences/PreferencesProvider";

// Every transient message of a window (or of a dialog holding a whole screen):
// bottom centre, 3000 ms, in the window's theme.
export function Toasts({ id }: { id?: string }) {
  const { resolvedTheme } = usePreferences();
  return (
    <Toaster id={id} position="bottom-center" duration={3000} theme={resolvedTheme} richColors closeButton={false} />
  );
}
