// Registers the phone instructions dialog for the session inspector; its code
// comes with its first use.
import { lazy } from "react";

import { registerMobileGuideDialog } from "../models/mobileGuide";

registerMobileGuideDialog(
  lazy(() => import("./MobileGuideDialog").then((module) => ({ default: module.MobileGuideDialog }))),
);
