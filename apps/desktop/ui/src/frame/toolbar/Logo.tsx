import type { ProxyLook } from "./toolbarLogic";

// The program's mark: a "V" of two streams meeting at the proxy.
export function Logo({ look, size = 24 }: { look: ProxyLook; size?: number }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      className={`vantrel-logo vantrel-logo-${look}`}
      aria-hidden="true"
      focusable="false"
    >
      <defs>
        <linearGradient id="vantrel-logo-fill" x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stopColor="#22c3e6" />
          <stop offset="1" stopColor="#5b5bf0" />
        </linearGradient>
      </defs>
      <rect x="1" y="1" width="22" height="22" rx="6.5" fill="url(#vantrel-logo-fill)" />
      <path
        d="M6.2 7.2 12 17.4l5.8-10.2"
        fill="none"
        stroke="#ffffff"
        strokeWidth="2.3"
        strokeLinecap="round"
        strokeLinejoin="round"
      />
      <circle cx="12" cy="17.4" r="1.7" fill="#ffffff" />
      <circle cx="6.2" cy="7.2" r="1.2" fill="#ffffff" opacity="0.85" />
      <circle cx="17.8" cy="7.2" r="1.2" fill="#ffffff" opacity="0.85" />
    </svg>
  );
}
