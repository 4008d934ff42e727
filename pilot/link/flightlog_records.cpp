/*
 * Turns a table of record types and the caller's values into the bytes of the flight log. Each
 * table row drives two outputs: log_format_record writes the row itself into the file so that a
 * reader can decode it, and log_pack follows the row's field characters to lay out data. Text
 * records have their own builders, because log_pack takes only numbers. Nothing here keeps state,
 * so the caller supplies output buffers of the full record size and the limiter that
 * log_limiter_due updates.
 */
#include "link/flightlog_records.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Labels of the ten PID fields. fill_pid writes its values in this same order, so the two must
// change together.
const char *const PIDR = "error,p,i,is,d,all,allf,pp,pi,pd";
const char *const PIDP = "error,p,all,allf,pp";

// Cuts toward zero and then clamps, so the result fits the integer type the caller casts to;
// casting an out-of-range float would be undefined. With limits 0 and 255, 300.7 gives 300 and
// then 255, and -0.9 gives 0. Double is used because float cannot hold 2147483647 exactly.
double sat(float v, double lo, double hi) {
    if (std::isnan(v)) return 0.0;
    double d = std::trunc(static_cast<double>(v));
    return d < lo ? lo : d > hi ? hi : d;
}

// Shifts instead of copying memory, so the low byte comes first whatever the host's byte order:
// 0x1234 is stored as 34 12.
void put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t *p, uint32_t v) {
    put16(p, static_cast<uint16_t>(v));
    put16(p + 2, static_cast<uint16_t>(v >> 16));
}

void putf(uint8_t *p, float v) {
    uint32_t bits;
    memcpy(&bits, &v, 4);
    put32(p, bits);
}

void head(uint8_t *out, uint8_t type, float t) {
    out[0] = LOG_HEAD1;
    out[1] = LOG_HEAD2;
    out[2] = type;
    putf(out + 3, t);
}

}  // namespace

// Each length is 7 header bytes plus the field sizes: ALT has nine f and one B, so 7 + 36 + 1 =
// 44. Labels must match the fields in number and order. A row's position sets its place in the
// file header, so moving rows changes the file.
const log_type_info_t k_log_types[LOG_TYPE_COUNT] = {
    {LOG_VER, "VER", 71, "Z", "Version", 0, LOG_GATE_OTHER},
    {LOG_ALT, "ALT", 44, "fffffffffB", "aat,aac,aas,alt,alc,art,arc,vt,vc,mode", 10,
     LOG_GATE_ARMED},
    {LOG_ATT, "ATT", 63, "ffffffffffffff", "rd,pd,yd,rrd,prd,yrd,rc,pc,yc,rrc,prc,yrc,yraw,yrel",
     20, LOG_GATE_ARMED},
    {LOG_AHRS, "AHRS", 56, "ffffffffffffB", "ar,ap,acc,nar,nap,nacc,gbx,gby,gbz,kp,ki,ct,mode", 10,
     LOG_GATE_ARMED},
    {LOG_RCMF, "RCMF", 20, "ffhhB", "dr,fr,lid,lidr,ltag", 5, LOG_GATE_ARMED},
    {LOG_RCI, "RCI", 59, "fffffffffffff", "r1,r2,r3,r4,r5,l1,l2,l3,l4,roll,pitch,yaw,thr", 10,
     LOG_GATE_ARMED},
    {LOG_RCO, "RCO", 55, "ffffffffffff", "r,p,y,t,rc1,rc2,rc3,rc4,rc5,rc6,rc7,rc8", 10,
     LOG_GATE_ARMED},
    {LOG_IMU, "IMU", 51, "fffffffffff", "ax,ay,az,gx,gy,gz,temp,tf,tt,tsd,gzsd", 20,
     LOG_GATE_ARMED},
    {LOG_MAG, "MAG", 31, "ffffff", "mx,my,mz,md,mdf,mad", 10, LOG_GATE_ARMED},
    {LOG_PIDRR, "PIDRR", 47, "ffffffffff", PIDR, 0, LOG_GATE_NEVER},
    {LOG_PIDRP, "PIDRP", 47, "ffffffffff", PIDR, 0, LOG_GATE_NEVER},
    {LOG_PIDRY, "PIDRY", 47, "ffffffffff", PIDR, 0, LOG_GATE_NEVER},
    {LOG_PIDPX, "PIDPX", 27, "fffff", PIDP, 0, LOG_GATE_NEVER},
    {LOG_PIDPY, "PIDPY", 27, "fffff", PIDP, 0, LOG_GATE_NEVER},
    {LOG_PIDPZ, "PIDPZ", 27, "fffff", PIDP, 0, LOG_GATE_NEVER},
    {LOG_PIDVX, "PIDVX", 47, "ffffffffff", PIDR, 10, LOG_GATE_ARMED},
    {LOG_PIDVY, "PIDVY", 47, "ffffffffff", PIDR, 10, LOG_GATE_ARMED},
    {LOG_PIDVZ, "PIDVZ", 47, "ffffffffff", PIDR, 0, LOG_GATE_NEVER},
    {LOG_PIDIT, "PIDIT", 47, "ffffffffff", PIDR, 10, LOG_GATE_ARMED},
    {LOG_BARO, "BARO", 35, "fffffff", "temp,press,alt,altf,vel,velf,vsd", 5, LOG_GATE_ARMED},
    {LOG_SYS, "SYS", 18, "MBBff", "mode,fsm,ntm,heart,c_val", 10, LOG_GATE_ALWAYS},
    {LOG_POS, "POS", 56, "ffffffffffffB",
     "patx,paty,pacx,pacy,pltx,plty,plcx,plcy,prtx,prty,prcx,prcy,mode", 10, LOG_GATE_ARMED},
    {LOG_VEL, "VEL", 51, "fffffffffff", "vntx,vnty,vncx,vncy,vgtx,vgty,vgcx,vgcy,vgt,vgc,vl", 10,
     LOG_GATE_ARMED},
    {LOG_NAV1, "NAV1", 19, "BBBBBBBBBBBB", "pav,plv,prv,aav,alv,arv,pae,ple,pre,aae,ale,are", 10,
     LOG_GATE_ARMED},
    {LOG_NAV2, "NAV2", 43, "fffffffff", "pax,pay,paz,plx,ply,plz,prx,pry,prz", 10, LOG_GATE_ARMED},
    {LOG_NAV3, "NAV3", 43, "fffffffff", "abx,aby,abz,agx,agy,agz,bx,by,bz", 10, LOG_GATE_ARMED},
    {LOG_NAV4, "NAV4", 46, "fffBfffBfffB", "pap,pav,pab,pam,plp,plv,plb,plm,prp,prv,prb,prm", 10,
     LOG_GATE_ARMED},
    {LOG_NAV5, "NAV5", 46, "fffBfffBfffB", "aap,aav,aab,aam,alp,alv,alb,alm,arp,arv,arb,arm", 10,
     LOG_GATE_ARMED},
    {LOG_GPS, "GPS", 29, "fffffBB", "eph,vd,vn,ve,cog,num,fix", 0, LOG_GATE_NEVER},
    {LOG_BAT, "BAT", 18, "ifBBB", "adcr,volr,vol,volf,cap", 2, LOG_GATE_ARMED},
    {LOG_FLOW, "FLOW", 47, "ffffffffff", "vsx,vsy,gx,gy,vbx,vby,pnx,pny,dtg,qua", 10,
     LOG_GATE_ARMED},
    {LOG_SENS, "SENS", 35, "fffffff", "imu,mag,baro,rf,flow,gps,loc", 5, LOG_GATE_ARMED},
    {LOG_FLIP, "FLIP", 28, "fffBff", "r,p,y,mode,sr,sp", 0, LOG_GATE_NEVER},
    {LOG_MSG, "MSG", 72, "bZ", "level,msg", 0, LOG_GATE_OTHER},
    {LOG_RF, "RF", 24, "Bffff", "status,alt,altr,vel,rotate", 10, LOG_GATE_ARMED},
    {LOG_CIR, "CIR", 51, "ffffffffffi", "pdx,pdy,pcx,pcy,vxd,vyd,vxc,vyc,ybrd,ybrc,sta", 0,
     LOG_GATE_NEVER},
    {LOG_UWB, "UWB", 67, "fffffffffffffff", "px,py,pz,pxf,pyf,pzf,vxf,vyf,vzf,ex,ey,ez,sd,time,dt",
     25, LOG_GATE_ARMED},
    {LOG_LOC, "LOC", 41, "fffffffBBf", "cx,cy,cz,vx,vy,vz,yaw,yen,status,vzsd", 10, LOG_GATE_ARMED},
    {LOG_APRIL, "APRIL", 47, "fBffffffhBff", "dist,dflag,cx,cy,cz,yaw,yawf,yawt,id,flag,pcnt,ycnt",
     10, LOG_GATE_ARMED},
    {LOG_MISSION, "MISSION", 35, "fffffHHHBB",
     "etime,timet,etimet,ttime,ntime,total,count,ecount,type,status", 20, LOG_GATE_ARMED},
    {LOG_CPOSHOLD, "CPOSHOLD", 32, "Bffffff", "pm,pir,pip,pbrt,pbpt,aor,aop", 0, LOG_GATE_NEVER},
    {LOG_CMISS, "CMISS", 40, "ffffffBBBBBf", "asd,psd,cdeg,vl,avl,yl,attd,posd,altd,yawd,cird,fst",
     10, LOG_GATE_MODE6},
    {LOG_CMISS_C, "CMISS_C", 59, "fffffffffffff",
     "des,ded,did,dicd,dep,tip,dtr,vf,vff,va,vaf,vap,vai", 10, LOG_GATE_MODE6_SUB1},
    {LOG_CMISS_P, "CMISS_P", 43, "fffffffff", "did,dicd,dip,tip,dtr,vf,va,vap,vai", 10,
     LOG_GATE_MODE6_SUB2},
    {LOG_TL, "TL", 42, "bbbbbfbfbffbbbbff",
     "ty,tyf,tyfc,cor,th,thf,rh,rhf,wid,dis,disf,cr,crf,cx,cy,cxf,cyf", 0, LOG_GATE_NEVER},
    {LOG_CTL, "CTL", 23, "bbbfbff", "w1,w2,w3,distr,mode,mdt,zt", 0, LOG_GATE_NEVER},
    {LOG_COLOR, "COLOR", 32, "bffffff", "va,rx,ry,gx,gy,bx,by", 0, LOG_GATE_NEVER},
};

const log_type_info_t *log_type_find(uint8_t type) {
    for (const log_type_info_t &t : k_log_types)
        if (t.type == type) return &t;
    return nullptr;
}

// Must agree with the widths log_pack writes, because its write position advances by this value.
int log_field_size(char c) {
    switch (c) {
        case 'f':
        case 'i':
        case 'T':
            return 4;
        case 'h':
        case 'H':
            return 2;
        case 'B':
        case 'b':
        case 'M':
            return 1;
        case 'Z':
            return 64;
        default:
            return 0;
    }
}

void log_format_record(const log_type_info_t &info, uint8_t out[LOG_FORMAT_LENGTH]) {
    // Zeroes the padding, so short names and strings end in zeros and nothing left in the buffer
    // reaches the file.
    memset(out, 0, LOG_FORMAT_LENGTH);
    out[0] = LOG_HEAD1;
    out[1] = LOG_HEAD2;
    out[2] = LOG_FORMAT_TYPE;
    out[3] = info.type;
    put32(out + 4, info.length);
    // A name of eight characters, such as CPOSHOLD, fills its slot without a terminator, so a
    // reader must stop at 8.
    memcpy(out + 8, info.name, strnlen(info.name, 8));
    // The longest row, TL, has 17 fields; with the T and the terminator that takes 19 of the 24
    // bytes.
    snprintf(reinterpret_cast<char *>(out + 16), 24, "T%s", info.fields);
    snprintf(reinterpret_cast<char *>(out + 40), 72, "T,%s", info.labels);
}

void log_version_record(float t, uint8_t out[71]) {
    memset(out, 0, 71);
    head(out, LOG_VER, t);
    snprintf(reinterpret_cast<char *>(out + 7), 64, "%d.%d.%d", 0, 1, 0);
}

void log_message_record(float t, uint8_t level, const char *text, uint8_t out[72]) {
    memset(out, 0, 72);
    head(out, LOG_MSG, t);
    out[7] = level;
    // At most 63 characters go to bytes 8 to 70, so byte 71 stays zero and the text is always
    // terminated.
    memcpy(out + 8, text, strnlen(text, 63));
}

// Walks field characters and values in step. `out` needs room for info.length bytes and may be
// partly written even when 0 is returned, so use it only after a nonzero result.
int log_pack(const log_type_info_t &info, float t, const float *values, uint8_t *out) {
    head(out, info.type, t);
    uint8_t *p = out + 7;
    for (int i = 0; info.fields[i]; i++) {
        float v = values[i];
        switch (info.fields[i]) {
            case 'f':
                putf(p, v);
                break;
            case 'i':
                put32(p, static_cast<uint32_t>(
                             static_cast<int32_t>(sat(v, -2147483648.0, 2147483647.0))));
                break;
            case 'h':
                put16(p, static_cast<uint16_t>(static_cast<int16_t>(sat(v, -32768, 32767))));
                break;
            case 'H':
                put16(p, static_cast<uint16_t>(sat(v, 0, 65535)));
                break;
            case 'B':
            case 'M':
                *p = static_cast<uint8_t>(sat(v, 0, 255));
                break;
            case 'b':
                *p = static_cast<uint8_t>(static_cast<int8_t>(sat(v, -128, 127)));
                break;
            default:
                return 0;
        }
        p += log_field_size(info.fields[i]);
    }
    // Catches a row whose length disagrees with its fields; such a record would put a reader out
    // of step with what follows.
    return static_cast<int>(p - out) == info.length ? info.length : 0;
}

int log_limiter_due(log_limiter_t *l, float rate, float dt) {
    if (rate <= 0.0f) return 0;
    l->acc += dt;
    float period = 1.0f / rate;
    if (l->acc < period) return 0;
    float excess = l->acc - period;
    // With rate 10 and dt 0.03, the fourth call reaches 0.12: a record is due and 0.02 carries
    // over, so the next one comes after three calls and the mean rate holds. After a stall to 0.5,
    // the excess of 0.4 is above 0.05 and is dropped.
    l->acc = excess <= 0.5f * period ? excess : 0.0f;
    return 1;
}
