// The connect screen's instructions for trusting the root on a phone, as the
// session inspector's HTTPS guide opens them.
import { useMemo } from "react";

import { osType } from "../platform/shell";
import type { MobileGuide } from "../models/mobileGuide";
import { ConnectDocDialog } from "./connectApps/ConnectDocDialog";
import { buildConnectDoc } from "./connectApps/docs";

export function MobileGuideDialog({ guide, onClose }: { guide: MobileGuide; onClose: () => void }) {
  const doc = useMemo(
    () => ({ ...buildConnectDoc(guide.platform, guide.result, osType()), title: guide.title }),
    [guide],
  );
  return <ConnectDocDialog doc={doc} onClose={onClose} />;
}
