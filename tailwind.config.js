/** @type {import('tailwindcss').Config} */
export default {
  content: ['./ui/**/*.{html,ts,tsx}'],
  theme: {
    extend: {
      colors: {
        page: '#f5f5f4',
        surface: '#ffffff',
      },
      fontFamily: {
        // The Chinese face right after the system font: every family the page
        // walks past is a font lookup, and missing ones cost most, so on Linux
        // the CJK characters must not wait on the macOS and Windows names.
        sans: ['system-ui', '"Noto Sans CJK SC"', '-apple-system', '"Segoe UI"', '"PingFang SC"', '"Microsoft YaHei"', 'sans-serif'],
        mono: ['ui-monospace', 'SFMono-Regular', 'Menlo', 'Monaco', 'Consolas', '"Liberation Mono"', '"Courier New"', 'monospace'],
      },
      fontSize: {
        hint: ['11px', { lineHeight: '16px' }],
        small: ['12px', { lineHeight: '16px' }],
        panel: ['13px', { lineHeight: '20px' }],
        control: ['14px', { lineHeight: '20px' }],
        title: ['15px', { lineHeight: '22px' }],
        lead: ['16px', { lineHeight: '24px' }],
        mark: ['18px', { lineHeight: '28px' }],
        headline: ['30px', { lineHeight: '36px', letterSpacing: '-0.025em', fontWeight: '800' }],
      },
      borderRadius: {
        compact: '6px',
        control: '8px',
        card: '12px',
        hero: '16px',
      },
      boxShadow: {
        card: '0 1px 2px rgba(0,0,0,0.04)',
        dialog: '0 20px 25px -5px rgba(0,0,0,0.1), 0 8px 10px -6px rgba(0,0,0,0.1)',
        drawer: '0 25px 50px -12px rgba(0,0,0,0.25)',
      },
      height: {
        header: '56px',
        control: '36px',
        compact: '32px',
        pill: '28px',
      },
      zIndex: {
        header: '10',
        drawer: '30',
        overlay: '50',
        dialog: '50',
        transfer: '60',
        preview: '70',
      },
      keyframes: {
        'ring-pop': {
          '0%': { opacity: '0', transform: 'translateY(-50%) scale(0.4)' },
          '100%': { opacity: '1', transform: 'translateY(-50%) scale(1)' },
        },
        'fade-in': {
          '0%': { opacity: '0' },
          '100%': { opacity: '1' },
        },
        'drawer-in': {
          '0%': { transform: 'translateX(100%)' },
          '100%': { transform: 'translateX(0)' },
        },
      },
      animation: {
        spin: 'spin 1s linear infinite',
        'ring-pop': 'ring-pop 0.2s ease-out both',
        'fade-in': 'fade-in 0.2s ease-out both',
        'drawer-in': 'drawer-in 0.22s ease-out both',
      },
      transitionDuration: {
        DEFAULT: '150ms',
        progress: '300ms',
      },
      transitionTimingFunction: {
        DEFAULT: 'cubic-bezier(0.4, 0, 0.2, 1)',
      },
    },
  },
  plugins: [],
  // The utilities' variable defaults go on the elements that use them rather
  // than on every element: less style work for each node, and a faster first
  // paint.
  experimental: { optimizeUniversalDefaults: true },
};
